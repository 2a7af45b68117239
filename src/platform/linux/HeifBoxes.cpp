/*
 * Walks the box tree of a HEIF file held in memory. Reader is a bounded big-endian cursor over a
 * QByteArray; once a read fails every later read gives 0, so callers check ok() once after a run
 * of reads. readItemGeometry finds the top-level meta box, gathers the ipco properties and applies
 * the ipma associations to collect each item's rotation and clean aperture. sequenceSampleCount
 * looks through moov for picture or video tracks and takes the largest stsz sample count.
 */
#include "platform/linux/HeifBoxes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace platform::heifboxes {

namespace {

// The meta box of a photo is a few kilobytes; anything far larger is not worth reading.
constexpr qint64 kMaxMetaSize = 16 * 1024 * 1024;

// A copyable cursor between begin and end; copies read independently, so a stored payload can be
// read again from its start.
class Reader
{
public:
    Reader(const QByteArray &data, qsizetype begin, qsizetype end) : m_data(&data), m_pos(begin), m_end(end) {}

    bool atEnd() const { return m_pos >= m_end; }
    bool ok() const { return m_ok; }

    // Reads bytes as a big-endian unsigned number; asking for more than remains fails the reader
    // without moving it.
    quint64 read(int bytes)
    {
        if (!m_ok || bytes > m_end - m_pos) {
            m_ok = false;
            return 0;
        }
        quint64 v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | quint8(m_data->at(m_pos++));
        return v;
    }

    // Reads a box header; the reader for its payload ends with the box.
    bool nextBox(QByteArray *type, Reader *payload)
    {
        // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of
        // this reader's range.
        const qsizetype start = m_pos;
        quint64 size = read(4);
        const quint64 fourcc = read(4);
        if (size == 1)
            size = read(8);
        else if (size == 0)
            size = quint64(m_end - start);
        // The size must cover the header just read and fit in what remains; a box of size 8 gives
        // an empty payload.
        if (!m_ok || size < quint64(m_pos - start) || size > quint64(m_end - start))
            return false;
        type->resize(4);
        for (int i = 0; i < 4; ++i)
            (*type)[i] = char(fourcc >> (24 - 8 * i));
        *payload = Reader(*m_data, m_pos, start + qsizetype(size));
        m_pos = start + qsizetype(size);
        return true;
    }

private:
    const QByteArray *m_data;
    qsizetype m_pos;
    qsizetype m_end;
    bool m_ok = true;
};

// The top-level meta box, header included; empty when there is none or it is implausibly large.
QByteArray readMetaBox(const QByteArray &data)
{
    const qint64 end = data.size();
    // Only top-level boxes are stepped over, reading at most 16 bytes of each header, so a large
    // media box is skipped by its size and never copied.
    for (qint64 start = 0; start + 8 <= end;) {
        const QByteArray header = data.mid(qsizetype(start), 16);
        Reader r(header, 0, header.size());
        quint64 size = r.read(4);
        const bool isMeta = header.mid(4, 4) == "meta";
        r.read(4);
        if (size == 1)
            size = r.read(8);
        else if (size == 0)
            size = quint64(end - start);
        // A size below 8 cannot hold its own header, so the scan stops there.
        if (!r.ok() || size < 8)
            return {};
        if (isMeta) {
            if (size > quint64(kMaxMetaSize))
                return {};
            return data.mid(qsizetype(start), qsizetype(size));
        }
        if (size > quint64(end - start))
            return {};
        start += qint64(size);
    }
    return {};
}

} // namespace

QRect ItemGeometry::cropRect(const QSize &coded) const
{
    const QRect whole(QPoint(0, 0), coded);
    // Without clap, or with a zero or negative denominator, the whole coded image is kept.
    if (!hasClap || widthD <= 0 || heightD <= 0 || horizOffD <= 0 || vertOffD <= 0)
        return whole;
    // The aperture is centred at the image centre plus the offset.
    const double cx = double(horizOffN) / horizOffD + (coded.width() - 1) / 2.0;
    const double cy = double(vertOffN) / vertOffD + (coded.height() - 1) / 2.0;
    // Half-widths are measured between pixel centres, hence the minus 1. For a 100x80 image with a
    // 50/1 by 40/1 aperture and zero offsets: cx 49.5 and halfW 24.5 give columns 25 to 74, and cy
    // 39.5 and halfH 19.5 give rows 20 to 59, a 50x40 rectangle in the middle.
    const double halfW = (double(widthN) / widthD - 1) / 2.0;
    const double halfH = (double(heightN) / heightD - 1) / 2.0;
    // The 1e-9 keeps an edge that lies on a whole pixel from being widened by rounding error.
    const int left = int(std::floor(cx - halfW + 1e-9));
    const int right = int(std::ceil(cx + halfW - 1e-9));
    const int top = int(std::floor(cy - halfH + 1e-9));
    const int bottom = int(std::ceil(cy + halfH - 1e-9));
    const QRect rect = QRect(QPoint(left, top), QPoint(right, bottom)).intersected(whole);
    // An aperture wholly outside the image falls back to the whole image, not an empty one.
    return rect.isEmpty() ? whole : rect;
}

QHash<quint32, ItemGeometry> readItemGeometry(const QByteArray &data)
{
    const QByteArray meta = readMetaBox(data);
    QHash<quint32, ItemGeometry> items;
    if (meta.isEmpty())
        return items;

    Reader top(meta, 0, meta.size());
    QByteArray type;
    Reader metaBox(meta, 0, 0);
    if (!top.nextBox(&type, &metaBox) || type != "meta")
        return items;
    // meta is a full box, so four bytes of version and flags come before its children.
    metaBox.read(4); // version and flags

    struct Property
    {
        QByteArray type;
        Reader payload;
    };
    std::vector<Property> properties;
    Reader ipma(meta, 0, 0);
    bool haveIpma = false;
    Reader child(meta, 0, 0);
    // Properties from every ipco box are appended in order, so ipma's 1-based indexes address this
    // combined list; only the first ipma box is used.
    while (!metaBox.atEnd() && metaBox.nextBox(&type, &child)) {
        if (type != "iprp")
            continue;
        Reader iprpChild(meta, 0, 0);
        while (!child.atEnd() && child.nextBox(&type, &iprpChild)) {
            if (type == "ipco") {
                Reader property(meta, 0, 0);
                while (!iprpChild.atEnd() && iprpChild.nextBox(&type, &property))
                    properties.push_back({type, property});
            } else if (type == "ipma" && !haveIpma) {
                ipma = iprpChild;
                haveIpma = true;
            }
        }
    }
    if (!haveIpma)
        return items;

    const quint64 versionFlags = ipma.read(4);
    const int version = int(versionFlags >> 24);
    // Flag bit 0 widens each property index from 7 to 15 bits; version 1 or above widens item ids
    // from 16 to 32 bits.
    const bool wideIndex = versionFlags & 1;
    const quint64 entries = ipma.read(4);
    for (quint64 e = 0; e < entries && ipma.ok(); ++e) {
        const auto itemId = quint32(ipma.read(version < 1 ? 2 : 4));
        const int count = int(ipma.read(1));
        ItemGeometry geometry;
        bool relevant = false;
        for (int a = 0; a < count && ipma.ok(); ++a) {
            const quint64 raw = ipma.read(wideIndex ? 2 : 1);
            // The top bit of an association is a flag, not part of the index; index 0 names no
            // property.
            const quint64 index = raw & (wideIndex ? 0x7fff : 0x7f);
            if (index == 0 || index > properties.size())
                continue;
            // A copy of the stored reader, so each association reads the property from its start.
            Reader p = properties[size_t(index - 1)].payload;
            const QByteArray &ptype = properties[size_t(index - 1)].type;
            if (ptype == "irot") {
                const quint64 b = p.read(1);
                if (p.ok()) {
                    // Only the low two bits count, in quarter turns: 3 gives 270 degrees.
                    geometry.rotation = int(b & 3) * 90;
                    relevant = true;
                }
            } else if (ptype == "clap") {
                // Fields go into a copy that is kept only when all eight reads succeed, so a short
                // clap box leaves an earlier rotation in place.
                ItemGeometry g = geometry;
                g.widthN = qint64(p.read(4));
                g.widthD = qint64(p.read(4));
                g.heightN = qint64(p.read(4));
                g.heightD = qint64(p.read(4));
                g.horizOffN = qint32(p.read(4));
                g.horizOffD = qint64(p.read(4));
                g.vertOffN = qint32(p.read(4));
                g.vertOffD = qint64(p.read(4));
                if (p.ok()) {
                    g.hasClap = true;
                    geometry = g;
                    relevant = true;
                }
            }
        }
        // Items with neither property are left out; a repeated item id keeps the last entry, as
        // QHash::insert replaces.
        if (relevant)
            items.insert(itemId, geometry);
    }
    return items;
}

int sequenceSampleCount(const QByteArray &data)
{
    // Returns -1 when there is no top-level moov box.
    Reader file(data, 0, data.size());
    QByteArray type;
    Reader moov(data, 0, 0);
    bool found = false;
    while (!file.atEnd() && file.nextBox(&type, &moov)) {
        if (type == "moov") {
            found = true;
            break;
        }
    }
    if (!found)
        return -1;
    // The child of the given type, or a reader that fails.
    const auto child = [&data](Reader parent, const char *wanted) {
        QByteArray t;
        Reader box(data, 0, 0);
        while (!parent.atEnd() && parent.nextBox(&t, &box))
            if (t == wanted)
                return box;
        // An empty reader that has already failed: its loops end at once and its reads give 0 with
        // ok() false, so a box missing anywhere in a chain fails the final check.
        Reader none(data, 0, 0);
        none.read(1);
        return none;
    };
    int samples = 0;
    bool read = false;
    Reader trak(data, 0, 0);
    while (!moov.atEnd() && moov.nextBox(&type, &trak)) {
        if (type != "trak")
            continue;
        const Reader mdia = child(trak, "mdia");
        Reader hdlr = child(mdia, "hdlr");
        hdlr.read(8); // version, flags and pre_defined
        const quint64 handler = hdlr.read(4);
        if (!hdlr.ok() || (handler != 0x70696374 && handler != 0x76696465)) // "pict", "vide"
            continue;
        Reader stsz = child(child(child(mdia, "minf"), "stbl"), "stsz");
        stsz.read(8); // version, flags and the common sample size
        const quint64 count = stsz.read(4);
        if (stsz.ok()) {
            // The largest count over picture and video tracks, clamped to INT_MAX before
            // conversion to int.
            samples = std::max<int>(samples, int(std::min<quint64>(count, quint64(INT_MAX))));
            read = true;
        }
    }
    // With moov present but no readable count in any such track, the result is 2.
    return read ? samples : 2;
}

} // namespace platform::heifboxes
