#include "codecs/ImageCodecs.h"

#include "platform/HeifImageIO.h"
#include "platform/SourceFile.h"

#include <QImageReader>
#include <QtEndian>

#include <algorithm>
#include <climits>

// Counting the pictures of a file from its headers: an animation's frames, a TIFF's pages, a HEIF
// file's images. Decoding delivers one picture, so a file of several cannot be re-encoded whole.

namespace {

quint32 be32(const char *p)
{
    return qFromBigEndian<quint32>(p);
}

quint32 le32(const char *p)
{
    return qFromLittleEndian<quint32>(p);
}

// APNG: an acTL chunk before the first IDAT announces the frames. When no fcTL precedes the IDAT
// the default image is a picture of its own beside them.
ImageFrames pngFrames(SourceFile &file)
{
    ImageFrames frames;
    quint32 announced = 0;
    bool control = false;
    char header[12];
    for (qint64 at = 8; file.readAt(at, header, 8) == 8;) {
        const QByteArray type(header + 4, 4);
        const qint64 length = be32(header);
        if (type == "IDAT" || type == "IEND" || length > 0x7fffffff)
            break;
        if (type == "acTL" && length >= 8 && file.readAt(at + 8, header, 4) == 4)
            announced = be32(header);
        else if (type == "fcTL")
            control = true;
        at += 12 + length;
    }
    const qint64 count = qint64(announced) + (announced > 0 && !control ? 1 : 0);
    if (count > 1) {
        frames.kind = ImageFrames::Animation;
        frames.count = int(std::min<qint64>(count, INT_MAX));
    }
    return frames;
}

// An animated WebP says so in its VP8X flags and holds one ANMF chunk per frame.
ImageFrames webpFrames(SourceFile &file)
{
    ImageFrames frames;
    char header[12];
    if (file.readAt(12, header, 12) != 12 || QByteArray(header, 4) != "VP8X" || !(quint8(header[8]) & 0x02))
        return frames;
    qint64 count = 0;
    for (qint64 at = 12; file.readAt(at, header, 8) == 8;) {
        if (QByteArray(header, 4) == "ANMF")
            ++count;
        at += 8 + ((qint64(le32(header + 4)) + 1) & ~qint64(1));
    }
    if (count > 1) {
        frames.kind = ImageFrames::Animation;
        frames.count = int(std::min<qint64>(count, INT_MAX));
    }
    return frames;
}

// GIF and TIFF are read by Qt's plug-ins, which count the frames and pages they would decode.
ImageFrames qtFrames(SourceFile &file, const char *format, ImageFrames::Kind kind)
{
    ImageFrames frames;
    SourceDevice device(&file);
    QImageReader reader(&device, format);
    const int count = reader.imageCount();
    if (count > 1) {
        frames.kind = kind;
        frames.count = count;
    }
    return frames;
}

ImageFrames heifFrames(const QString &path)
{
    ImageFrames frames;
    platform::HeifPictures pictures;
    if (!platform::readHeifPictures(path, &pictures))
        return frames;
    if (pictures.sequenceFrames > 1) {
        frames.kind = ImageFrames::Animation;
        frames.count = pictures.sequenceFrames;
    } else if (pictures.images > 1) {
        frames.kind = ImageFrames::Collection;
        frames.count = pictures.images;
    }
    return frames;
}

} // namespace

// Any thread; reads headers only.
ImageFrames ImageCodecs::readImageFrames(const QString &path)
{
    SourceFile file;
    if (!file.open(path))
        return {};
    char head[12];
    if (file.readAt(0, head, sizeof(head)) != qint64(sizeof(head)))
        return {};
    const QByteArray start(head, sizeof(head));
    if (start.startsWith("\x89PNG\r\n\x1a\n"))
        return pngFrames(file);
    if (start.startsWith("RIFF") && start.mid(8, 4) == "WEBP")
        return webpFrames(file);
    if (start.startsWith("GIF87a") || start.startsWith("GIF89a"))
        return qtFrames(file, "gif", ImageFrames::Animation);
    if (start.startsWith(QByteArray("II*\0", 4)) || start.startsWith(QByteArray("MM\0*", 4)))
        return qtFrames(file, "tiff", ImageFrames::Pages);
    if (start.mid(4, 4) == "ftyp") {
        file.close();
        return heifFrames(path);
    }
    return {};
}
