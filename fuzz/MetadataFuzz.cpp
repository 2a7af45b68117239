// Metadata serialisation and restore on untrusted bytes: the input file is serialised, its
// metadata copied (selectively and plainly) into a small valid JPEG, stripped and reset; then
// the input itself, cut into four blobs, is restored into another JPEG. The first byte picks
// the suffix of the input file.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"

#include <QBuffer>
#include <QImage>

#include <iterator>

namespace {

const QByteArray &smallJpeg()
{
    static const QByteArray jpeg = [] {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 80);
        return bytes;
    }();
    return jpeg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const suffixes[] = {"jpg", "png", "webp", "heic", "tiff"};
    const QByteArray content = fuzz::bytes(data + 1, size - 1);
    const QString input = fuzz::writeScratch(QStringLiteral("meta.") + QLatin1String(suffixes[data[0] % std::size(suffixes)]),
                                             content);

    ImageCodecs::serializeMetadata(input);
    const QString target = fuzz::writeScratch(QStringLiteral("target.jpg"), smallJpeg());
    ImageCodecs::copyMetadataSelective(input, target, data[0] & 0x10, data[0] & 0x20, data[0] & 0x40, data[0] & 0x80);
    ImageCodecs::copyMetadata(input, target);
    ImageCodecs::writeMetadataToFile(target, content);
    ImageCodecs::serializeMetadata(target);
    ImageCodecs::resetOrientation(input);
    ImageCodecs::stripMetadata(input);
    ImageCodecs::stripColorProfiles(input);

    // The same bytes as four stored blobs, as a damaged backup record would hold them.
    const qsizetype quarter = content.size() / 4;
    const MetadataBlobs blobs{content.left(quarter), content.mid(quarter, quarter), content.mid(2 * quarter, quarter),
                              content.mid(3 * quarter)};
    ImageCodecs::restoreMetadata(fuzz::writeScratch(QStringLiteral("restore.jpg"), smallJpeg()), blobs);
    return 0;
}
