#include "platform/HeifImageIO.h"

#include <QtEndian>

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

// The EXIF and XMP items of a HEIF file, replaced without touching its coded images: libheif 1.15
// writes metadata only into files it encodes itself and cannot write back a file it has read. The
// meta box is rebuilt with new item infos, locations and references; the new items' data goes into
// an mdat box appended to the file, and every location into the file after the meta box, the chunk
// offsets of an image sequence's tracks included, moves by as much as the meta box grew. Boxes
// this does not need are copied as they are; a file with a box that may hold other offsets into
// it is not rewritten.

namespace platform {

namespace {

constexpr quint32 fourcc(const char (&s)[5])
{
    return (quint32(quint8(s[0])) << 24) | (quint32(quint8(s[1])) << 16) | (quint32(quint8(s[2])) << 8)
        | quint32(quint8(s[3]));
}

const QByteArray kXmpContentType("application/rdf+xml");

// Bounds-checked big-endian reading of one box's payload; a read past the end fails the cursor.
class Cursor
{
public:
    Cursor(const QByteArray &data, qint64 begin, qint64 end) : m_data(data), m_pos(begin), m_end(end) {}

    bool ok() const { return m_ok; }
    qint64 pos() const { return m_pos; }
    qint64 end() const { return m_end; }
    bool atEnd() const { return m_pos >= m_end; }

    quint64 read(int bytes)
    {
        if (bytes < 0 || bytes > 8 || m_end - m_pos < bytes) {
            m_ok = false;
            return 0;
        }
        quint64 v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | quint8(m_data.at(qsizetype(m_pos + i)));
        m_pos += bytes;
        return v;
    }
    quint32 u8() { return quint32(read(1)); }
    // A full box's version; its flags are skipped.
    int version()
    {
        const int v = int(read(1));
        skip(3);
        return v;
    }
    quint32 u16() { return quint32(read(2)); }
    quint32 u32() { return quint32(read(4)); }

    // A NUL-terminated string; the terminator is consumed.
    QByteArray string()
    {
        const qsizetype start = qsizetype(m_pos);
        const qsizetype nul = m_data.indexOf('\0', start);
        if (nul < 0 || nul >= m_end) {
            m_ok = false;
            return {};
        }
        m_pos = nul + 1;
        return m_data.mid(start, nul - start);
    }

    void skip(qint64 bytes)
    {
        if (bytes < 0 || m_end - m_pos < bytes)
            m_ok = false;
        else
            m_pos += bytes;
    }

private:
    const QByteArray &m_data;
    qint64 m_pos;
    qint64 m_end;
    bool m_ok = true;
};

struct Box
{
    quint32 type = 0;
    qint64 offset = 0;  // of the header
    qint64 payload = 0; // of the content after the header
    qint64 end = 0;
    bool toEnd = false; // size 0: the box runs to the end of the file
};

// The boxes between begin and end; nullopt when one is malformed.
std::optional<std::vector<Box>> readBoxes(const QByteArray &data, qint64 begin, qint64 end)
{
    std::vector<Box> boxes;
    for (qint64 at = begin; at < end;) {
        Cursor c(data, at, end);
        Box box;
        box.offset = at;
        quint64 size = c.u32();
        box.type = c.u32();
        if (size == 1)
            size = c.read(8);
        if (box.type == fourcc("uuid"))
            c.skip(16);
        if (!c.ok())
            return std::nullopt;
        if (size == 0) {
            size = quint64(end - at);
            box.toEnd = true;
        }
        if (size < quint64(c.pos() - at) || size > quint64(end - at))
            return std::nullopt;
        box.payload = c.pos();
        box.end = at + qint64(size);
        boxes.push_back(box);
        at = box.end;
    }
    return boxes;
}

void put(QByteArray &out, quint64 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xff));
}

QByteArray box(quint32 type, const QByteArray &content)
{
    QByteArray out;
    put(out, quint64(8 + content.size()), 4);
    put(out, type, 4);
    return out + content;
}

QByteArray fullBox(quint32 type, int version, quint32 flags, const QByteArray &content)
{
    QByteArray head;
    put(head, quint64(version), 1);
    put(head, flags, 3);
    return box(type, head + content);
}

struct Extent
{
    quint64 index = 0;
    quint64 offset = 0;
    quint64 length = 0;
};

struct Location
{
    quint32 item = 0;
    int method = 0; // 0: the file, 1: the meta box's idat, 2: another item
    quint32 dataReference = 0;
    quint64 baseOffset = 0;
    std::vector<Extent> extents;
};

struct LocationBox
{
    int version = 0;
    int indexSize = 0;
    std::vector<Location> items;
};

std::optional<LocationBox> readLocations(const QByteArray &data, const Box &b)
{
    Cursor c(data, b.payload, b.end);
    LocationBox iloc;
    iloc.version = c.version();
    const quint32 sizes = c.u16();
    const int offsetSize = int(sizes >> 12), lengthSize = int((sizes >> 8) & 15), baseSize = int((sizes >> 4) & 15);
    iloc.indexSize = iloc.version >= 1 ? int(sizes & 15) : 0;
    const auto valid = [](int n) { return n == 0 || n == 4 || n == 8; };
    if (iloc.version > 2 || !valid(offsetSize) || !valid(lengthSize) || !valid(baseSize) || !valid(iloc.indexSize))
        return std::nullopt;
    const quint32 count = iloc.version < 2 ? c.u16() : c.u32();
    for (quint32 i = 0; i < count && c.ok(); ++i) {
        Location l;
        l.item = iloc.version < 2 ? c.u16() : c.u32();
        if (iloc.version >= 1)
            l.method = int(c.u16() & 15);
        l.dataReference = c.u16();
        l.baseOffset = c.read(baseSize);
        const quint32 extents = c.u16();
        for (quint32 e = 0; e < extents && c.ok(); ++e) {
            Extent x;
            x.index = c.read(iloc.indexSize);
            x.offset = c.read(offsetSize);
            x.length = c.read(lengthSize);
            l.extents.push_back(x);
        }
        iloc.items.push_back(std::move(l));
    }
    if (!c.ok())
        return std::nullopt;
    return iloc;
}

QByteArray writeLocations(const LocationBox &iloc)
{
    quint64 largestOffset = 0, largestLength = 0, largestBase = 0;
    for (const Location &l : iloc.items) {
        largestBase = std::max(largestBase, l.baseOffset);
        for (const Extent &x : l.extents) {
            largestOffset = std::max(largestOffset, x.offset);
            largestLength = std::max(largestLength, x.length);
        }
    }
    const auto width = [](quint64 largest) { return largest > 0xffffffffu ? 8 : 4; };
    const int offsetSize = width(largestOffset), lengthSize = width(largestLength);
    const int baseSize = largestBase == 0 ? 0 : width(largestBase);
    QByteArray c;
    put(c, quint64((offsetSize << 12) | (lengthSize << 8) | (baseSize << 4) | iloc.indexSize), 2);
    put(c, iloc.items.size(), iloc.version < 2 ? 2 : 4);
    for (const Location &l : iloc.items) {
        put(c, l.item, iloc.version < 2 ? 2 : 4);
        if (iloc.version >= 1)
            put(c, quint64(l.method), 2);
        put(c, l.dataReference, 2);
        put(c, l.baseOffset, baseSize);
        put(c, l.extents.size(), 2);
        for (const Extent &x : l.extents) {
            put(c, x.index, iloc.indexSize);
            put(c, x.offset, offsetSize);
            put(c, x.length, lengthSize);
        }
    }
    return fullBox(fourcc("iloc"), iloc.version, 0, c);
}

struct ItemInfo
{
    quint32 id = 0;
    quint32 type = 0;         // 0 for the old entries without one
    QByteArray contentType;   // of "mime" items
    QByteArray raw;           // the whole infe box, written back as it is
};

struct InfoBox
{
    int version = 0;
    std::vector<ItemInfo> items;
};

std::optional<InfoBox> readInfos(const QByteArray &data, const Box &b)
{
    Cursor c(data, b.payload, b.end);
    InfoBox iinf;
    iinf.version = c.version();
    const quint32 count = iinf.version == 0 ? c.u16() : c.u32();
    if (!c.ok())
        return std::nullopt;
    const auto children = readBoxes(data, c.pos(), b.end);
    if (!children || children->size() < count)
        return std::nullopt;
    for (quint32 i = 0; i < count; ++i) {
        const Box &e = (*children)[i];
        if (e.type != fourcc("infe"))
            return std::nullopt;
        Cursor f(data, e.payload, e.end);
        ItemInfo info;
        const int version = f.version();
        info.id = version == 3 ? f.u32() : f.u16();
        f.skip(2); // protection index
        if (version >= 2) {
            info.type = f.u32();
            f.string(); // name
            if (info.type == fourcc("mime"))
                info.contentType = f.string();
        }
        if (!f.ok())
            return std::nullopt;
        info.raw = data.mid(qsizetype(e.offset), qsizetype(e.end - e.offset));
        iinf.items.push_back(std::move(info));
    }
    return iinf;
}

struct Reference
{
    quint32 type = 0;
    quint32 from = 0;
    std::vector<quint32> to;
};

struct ReferenceBox
{
    int version = 0;
    std::vector<Reference> references;
};

std::optional<ReferenceBox> readReferences(const QByteArray &data, const Box &b)
{
    Cursor c(data, b.payload, b.end);
    ReferenceBox iref;
    iref.version = c.version();
    if (!c.ok() || iref.version > 1)
        return std::nullopt;
    const auto children = readBoxes(data, c.pos(), b.end);
    if (!children)
        return std::nullopt;
    const int idSize = iref.version == 0 ? 2 : 4;
    for (const Box &r : *children) {
        Cursor f(data, r.payload, r.end);
        Reference ref;
        ref.type = r.type;
        ref.from = quint32(f.read(idSize));
        const quint32 count = f.u16();
        for (quint32 i = 0; i < count && f.ok(); ++i)
            ref.to.push_back(quint32(f.read(idSize)));
        if (!f.ok())
            return std::nullopt;
        iref.references.push_back(std::move(ref));
    }
    return iref;
}

QByteArray writeReferences(const ReferenceBox &iref)
{
    const int idSize = iref.version == 0 ? 2 : 4;
    QByteArray c;
    for (const Reference &r : iref.references) {
        QByteArray one;
        put(one, r.from, idSize);
        put(one, r.to.size(), 2);
        for (quint32 to : r.to)
            put(one, to, idSize);
        c += box(r.type, one);
    }
    return fullBox(fourcc("iref"), iref.version, 0, c);
}

QByteArray infoEntry(quint32 id, quint32 type, const QByteArray &contentType)
{
    QByteArray c;
    const int version = id > 0xffff ? 3 : 2;
    put(c, id, version == 3 ? 4 : 2);
    put(c, 0, 2); // no protection
    put(c, type, 4);
    c.append('\0'); // no name
    if (type == fourcc("mime"))
        c += contentType + '\0';
    return fullBox(fourcc("infe"), version, 1, c); // hidden: not an image to show
}

bool isMetadataItem(const ItemInfo &info)
{
    return info.type == fourcc("Exif") || (info.type == fourcc("mime") && info.contentType == kXmpContentType);
}

QByteArray failWith(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
    return {};
}

// One table of absolute file offsets in a track: the entries of an stco (32 bits each) or co64
// (64 bits each) box.
struct OffsetTable
{
    qint64 first = 0; // file offset of the first entry
    quint32 count = 0;
    bool wide = false;
};

// The chunk offset tables of a moov box, the only file offsets an image sequence's tracks hold
// here. nullopt with *why when it holds others that this does not move (a meta box of its own,
// whose metadata would also stay behind; sample auxiliary information offsets, movie fragments)
// or is malformed.
std::optional<std::vector<OffsetTable>> chunkOffsetTables(const QByteArray &file, const Box &moov, const char **why)
{
    *why = "its image sequence holds file offsets a rewrite would break";
    std::vector<OffsetTable> tables;
    std::vector<Box> pending{moov};
    while (!pending.empty()) {
        const Box parent = pending.back();
        pending.pop_back();
        const auto children = readBoxes(file, parent.payload, parent.end);
        if (!children)
            return std::nullopt;
        for (const Box &b : *children) {
            if (b.type == fourcc("trak") || b.type == fourcc("mdia") || b.type == fourcc("minf")
                || b.type == fourcc("stbl") || b.type == fourcc("edts")) {
                pending.push_back(b);
            } else if (b.type == fourcc("meta")) {
                *why = "its image sequence carries metadata of its own";
                return std::nullopt;
            } else if (b.type == fourcc("saio") || b.type == fourcc("mvex")) {
                return std::nullopt;
            } else if (b.type == fourcc("stco") || b.type == fourcc("co64")) {
                Cursor c(file, b.payload, b.end);
                c.version();
                OffsetTable table;
                table.count = c.u32();
                table.first = c.pos();
                table.wide = b.type == fourcc("co64");
                c.skip(qint64(table.count) * (table.wide ? 8 : 4));
                if (!c.ok())
                    return std::nullopt;
                tables.push_back(table);
            }
        }
    }
    return tables;
}

struct Item
{
    quint32 type;
    QByteArray contentType;
    QByteArray data;
};

} // namespace

QByteArray withHeifMetadata(const QByteArray &file, const QByteArray &exif, const QByteArray &xmp, QString *error)
{
    const auto top = readBoxes(file, 0, file.size());
    if (!top || top->empty() || top->front().type != fourcc("ftyp"))
        return failWith(error, "not a HEIF file");
    const auto metaIt = std::find_if(top->begin(), top->end(), [](const Box &b) { return b.type == fourcc("meta"); });
    if (metaIt == top->end())
        return failWith(error, "no meta box");
    const Box meta = *metaIt;
    const auto children = readBoxes(file, meta.payload + 4, meta.end);
    if (!children)
        return failWith(error, "malformed meta box");

    const auto find = [&](const char (&type)[5]) -> const Box * {
        for (const Box &b : *children)
            if (b.type == fourcc(type))
                return &b;
        return nullptr;
    };
    const Box *hdlr = find("hdlr"), *pitm = find("pitm"), *ilocBox = find("iloc"), *iinfBox = find("iinf");
    const Box *irefBox = find("iref");
    if (!hdlr || !pitm || !ilocBox || !iinfBox)
        return failWith(error, "incomplete meta box");
    Cursor h(file, hdlr->payload + 8, hdlr->end); // version and flags, pre_defined
    if (h.u32() != fourcc("pict"))
        return failWith(error, "not an image file");
    Cursor p(file, pitm->payload, pitm->end);
    const int pitmVersion = p.version();
    const quint32 primary = pitmVersion == 0 ? p.u16() : p.u32();
    auto iloc = readLocations(file, *ilocBox);
    auto iinf = readInfos(file, *iinfBox);
    std::optional<ReferenceBox> iref;
    if (irefBox)
        iref = readReferences(file, *irefBox);
    if (!p.ok() || !iloc || !iinf || (irefBox && !iref))
        return failWith(error, "malformed item boxes");

    // The old EXIF and XMP items of the primary image go; their data stays behind, unreferenced.
    std::vector<quint32> dropped;
    if (iref) {
        for (const ItemInfo &info : iinf->items) {
            const bool describesPrimary = std::any_of(iref->references.begin(), iref->references.end(), [&](const Reference &r) {
                return r.type == fourcc("cdsc") && r.from == info.id
                    && std::find(r.to.begin(), r.to.end(), primary) != r.to.end();
            });
            if (isMetadataItem(info) && describesPrimary)
                dropped.push_back(info.id);
        }
    }
    const auto isDropped = [&](quint32 id) { return std::find(dropped.begin(), dropped.end(), id) != dropped.end(); };
    if (dropped.empty() && exif.isEmpty() && xmp.isEmpty())
        return file;

    // Everything after the meta box moves by as much as it grows: besides the item locations, only
    // the chunk offsets of an image sequence's tracks point into the file, and they move along. A
    // box that may hold other offsets is left as it is, and so is the file.
    std::vector<OffsetTable> offsetTables;
    for (const Box &b : *top) {
        if (b.type == fourcc("ftyp") || b.type == fourcc("meta") || b.type == fourcc("mdat")
            || b.type == fourcc("free") || b.type == fourcc("skip"))
            continue;
        if (b.type != fourcc("moov"))
            return failWith(error, "it holds boxes whose file offsets a rewrite would break");
        const char *why = nullptr;
        const auto tables = chunkOffsetTables(file, b, &why);
        if (!tables)
            return failWith(error, why);
        offsetTables.insert(offsetTables.end(), tables->begin(), tables->end());
    }
    // Metadata items carry no properties; one that does is not this writer's to drop.
    if (const Box *iprp = find("iprp"); iprp && !dropped.empty()) {
        const auto props = readBoxes(file, iprp->payload, iprp->end);
        if (!props)
            return failWith(error, "malformed property boxes");
        for (const Box &b : *props) {
            if (b.type != fourcc("ipma"))
                continue;
            Cursor c(file, b.payload, b.end);
            const int version = int(c.u8());
            const quint32 flags = quint32(c.read(3));
            const quint32 count = c.u32();
            for (quint32 i = 0; i < count && c.ok(); ++i) {
                const quint32 id = version < 1 ? c.u16() : c.u32();
                c.skip(qint64(c.u8()) * ((flags & 1) ? 2 : 1));
                if (isDropped(id))
                    return failWith(error, "metadata item with properties");
            }
            if (!c.ok())
                return failWith(error, "malformed property boxes");
        }
    }

    quint32 largestId = primary;
    for (const ItemInfo &info : iinf->items)
        largestId = std::max(largestId, info.id);
    for (const Location &l : iloc->items)
        largestId = std::max(largestId, l.item);
    std::vector<Item> added;
    if (!exif.isEmpty())
        added.push_back({fourcc("Exif"), {}, QByteArray(4, '\0') + exif}); // the TIFF header follows at once
    if (!xmp.isEmpty())
        added.push_back({fourcc("mime"), kXmpContentType, xmp});
    const bool narrowIds = iinf->version == 0 || iloc->version < 2 || (iref && iref->version == 0);
    if (narrowIds && largestId + added.size() > 0xffff)
        return failWith(error, "no item ID left");

    // The mdat an earlier rewrite appended goes with the items it held: left behind, every
    // rewrite (the writer's copy, then its orientation reset) would add a dead copy of the
    // metadata to the file. Only a last box that no remaining item reads from.
    qint64 keptEnd = file.size();
    if (const Box &last = top->back(); last.type == fourcc("mdat") && last.offset >= meta.end && !dropped.empty()) {
        const auto inLast = [&](const Location &l) {
            if (l.method != 0 || l.dataReference != 0)
                return false;
            return std::any_of(l.extents.begin(), l.extents.end(), [&](const Extent &x) {
                const quint64 at = l.baseOffset + x.offset;
                return at < quint64(last.end) && at + x.length > quint64(last.offset);
            });
        };
        bool held = false;
        bool read = false;
        for (const Location &l : iloc->items)
            (isDropped(l.item) ? held : read) |= inLast(l);
        if (held && !read)
            keptEnd = last.offset;
    }

    // A box that runs to the end of the file would take in the appended mdat: it gets its size.
    QByteArray tail = file.mid(qsizetype(meta.end), qsizetype(keptEnd - meta.end));
    for (const Box &b : *top) {
        if (!b.toEnd || b.offset < meta.end || b.offset >= keptEnd)
            continue;
        if (b.end - b.offset > 0xffffffffLL || b.payload - b.offset != 8)
            return failWith(error, "open-ended box");
        const qint64 at = b.offset - meta.end;
        qToBigEndian(quint32(b.end - b.offset), tail.data() + at);
    }
    if (meta.toEnd)
        return failWith(error, "open-ended meta box");

    // Checks the locations before anything moves: a location into the meta box itself (other than
    // through idat) or up to the end of the file cannot be kept.
    for (const Location &l : iloc->items) {
        if (l.method != 0 || l.dataReference != 0)
            continue;
        for (const Extent &x : l.extents) {
            const quint64 at = l.baseOffset + x.offset;
            if (x.length == 0 || (at < quint64(meta.end) && at + x.length > quint64(meta.offset)))
                return failWith(error, "item data inside the meta box");
        }
    }

    const QByteArray head = file.left(qsizetype(meta.offset));
    QByteArray result;
    qint64 delta = 0;
    for (int round = 0; round < 4; ++round) {
        LocationBox locations;
        locations.version = iloc->version;
        locations.indexSize = iloc->indexSize;
        for (const Location &l : iloc->items) {
            if (isDropped(l.item))
                continue;
            Location moved = l;
            if (l.method == 0 && l.dataReference == 0) {
                if (l.baseOffset >= quint64(meta.end)) {
                    moved.baseOffset = quint64(qint64(l.baseOffset) + delta);
                } else {
                    for (Extent &x : moved.extents)
                        if (l.baseOffset + x.offset >= quint64(meta.end))
                            x.offset = quint64(qint64(x.offset) + delta);
                }
            }
            locations.items.push_back(std::move(moved));
        }
        const qint64 dataAt = head.size() + (meta.end - meta.offset) + delta + tail.size() + 8;
        qint64 at = dataAt;
        for (quint32 i = 0; i < added.size(); ++i) {
            Location l;
            l.item = largestId + 1 + i;
            l.extents.push_back({0, quint64(at), quint64(added[i].data.size())});
            at += added[i].data.size();
            locations.items.push_back(std::move(l));
        }

        QByteArray infos;
        quint32 infoCount = 0;
        for (const ItemInfo &info : iinf->items) {
            if (isDropped(info.id))
                continue;
            infos += info.raw;
            ++infoCount;
        }
        for (quint32 i = 0; i < added.size(); ++i, ++infoCount)
            infos += infoEntry(largestId + 1 + i, added[i].type, added[i].contentType);
        QByteArray count;
        put(count, infoCount, iinf->version == 0 ? 2 : 4);
        const QByteArray newInfos = fullBox(fourcc("iinf"), iinf->version, 0, count + infos);

        ReferenceBox references = iref.value_or(ReferenceBox{});
        references.references.erase(std::remove_if(references.references.begin(), references.references.end(),
                                                   [&](const Reference &r) { return isDropped(r.from); }),
                                    references.references.end());
        for (quint32 i = 0; i < added.size(); ++i)
            references.references.push_back({fourcc("cdsc"), largestId + 1 + quint32(i), {primary}});

        QByteArray content = file.mid(qsizetype(meta.payload), 4); // version and flags
        for (const Box &b : *children) {
            if (b.type == fourcc("iloc"))
                content += writeLocations(locations);
            else if (b.type == fourcc("iinf"))
                content += newInfos;
            else if (b.type == fourcc("iref"))
                content += writeReferences(references);
            else
                content += file.mid(qsizetype(b.offset), qsizetype(b.end - b.offset));
        }
        if (!irefBox && !references.references.empty())
            content += writeReferences(references);
        const QByteArray newMeta = box(fourcc("meta"), content);
        const qint64 grown = newMeta.size() - (meta.end - meta.offset);
        if (grown == delta) {
            result = head + newMeta + tail;
            break;
        }
        delta = grown;
    }
    if (result.isEmpty())
        return failWith(error, "meta box does not settle");

    for (const OffsetTable &table : offsetTables) {
        const qint64 at = table.first < meta.offset ? table.first : table.first + delta;
        const int width = table.wide ? 8 : 4;
        for (quint32 i = 0; i < table.count; ++i) {
            char *entry = result.data() + at + qint64(i) * width;
            const quint64 offset = table.wide ? qFromBigEndian<quint64>(entry) : qFromBigEndian<quint32>(entry);
            if (offset < quint64(meta.offset))
                continue;
            if (offset < quint64(meta.end))
                return failWith(error, "track data inside the meta box");
            const quint64 moved = quint64(qint64(offset) + delta);
            if (table.wide)
                qToBigEndian(moved, entry);
            else if (moved > 0xffffffffu)
                return failWith(error, "a track's chunk offset no longer fits");
            else
                qToBigEndian(quint32(moved), entry);
        }
    }

    if (!added.empty()) {
        QByteArray data;
        for (const Item &item : added)
            data += item.data;
        result += box(fourcc("mdat"), data);
    }

    // libheif must find the primary image and exactly the metadata given.
    heifCapabilities();
    std::unique_ptr<heif_context, void (*)(heif_context *)> ctx(heif_context_alloc(), heif_context_free);
    heif_image_handle *handle = nullptr;
    if (!ctx || heif_context_read_from_memory_without_copy(ctx.get(), result.constData(), size_t(result.size()), nullptr).code != heif_error_Ok
        || heif_context_get_primary_image_handle(ctx.get(), &handle).code != heif_error_Ok)
        return failWith(error, "the rewritten file does not read back");
    const HeifMetadata back = readHeifMetadata(result);
    heif_image_handle_release(handle);
    if (back.exif != exif || back.xmp != xmp)
        return failWith(error, "the rewritten file does not hold the metadata");
    return result;
}

} // namespace platform
