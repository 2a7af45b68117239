#include "platform/HeifImageIO.h"
#include "platform/SourceFile.h"
#include "platform/linux/HeifBoxes.h"

#include <QColorSpace>
#include <QPointF>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

// HEIC and AVIF decoding through libheif. Like ImageIO, the clean aperture (clap) is applied but
// the container's rotation and mirroring (irot, imir) are not, so the EXIF orientation alone
// turns the image upright. libheif 1.15 can only ignore all three at once, so images are decoded
// with ignore_transformations and cropped here from the item's own clap box.

namespace platform {

namespace {

// No image above this many pixels is decoded; checked before any pixel buffer exists.
constexpr qint64 kMaxPixels = 512000000;

struct ContextDeleter { void operator()(heif_context *c) const { heif_context_free(c); } };
struct HandleDeleter { void operator()(heif_image_handle *h) const { heif_image_handle_release(h); } };
struct ImageDeleter { void operator()(heif_image *i) const { heif_image_release(i); } };
struct OptionsDeleter { void operator()(heif_decoding_options *o) const { heif_decoding_options_free(o); } };
struct NclxDeleter { void operator()(heif_color_profile_nclx *n) const { heif_nclx_color_profile_free(n); } };
using ContextPtr = std::unique_ptr<heif_context, ContextDeleter>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleDeleter>;
using HeifImagePtr = std::unique_ptr<heif_image, ImageDeleter>;
using OptionsPtr = std::unique_ptr<heif_decoding_options, OptionsDeleter>;
using NclxPtr = std::unique_ptr<heif_color_profile_nclx, NclxDeleter>;

struct OpenFile
{
    QByteArray data; // read in place by the context, so declared first to outlive it
    ContextPtr context;
    HandlePtr primary;
    heif_item_id primaryId = 0;
    QHash<quint32, heifboxes::ItemGeometry> geometry;
};

bool openPrimary(const QString &path, OpenFile *file)
{
    heifCapabilities(); // runs heif_init once, which loads the codec plug-ins
    file->context.reset(heif_context_alloc());
    if (!file->context)
        return false;
    if (!SourceFile::readFile(path, &file->data)
        || heif_context_read_from_memory_without_copy(file->context.get(), file->data.constData(),
                                                     size_t(file->data.size()), nullptr)
                   .code
               != heif_error_Ok)
        return false;
    heif_image_handle *handle = nullptr;
    if (heif_context_get_primary_image_handle(file->context.get(), &handle).code != heif_error_Ok)
        return false;
    file->primary.reset(handle);
    heif_context_get_primary_image_ID(file->context.get(), &file->primaryId);
    file->geometry = heifboxes::readItemGeometry(file->data);
    return true;
}

bool withinLimit(const QSize &size)
{
    return size.width() > 0 && size.height() > 0 && qint64(size.width()) * size.height() <= kMaxPixels;
}

// The size libheif reports is after cropping and rotation; undoing the quarter turns gives the
// size of what decodeHandle delivers.
QSize unrotatedSize(const heif_image_handle *handle, const heifboxes::ItemGeometry &geometry)
{
    const QSize shown(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
    return (geometry.rotation == 90 || geometry.rotation == 270) ? shown.transposed() : shown;
}

// Both the coded size and the displayed size must be within the limit before decoding.
bool decodable(const heif_image_handle *handle)
{
    const QSize coded(heif_image_handle_get_ispe_width(handle), heif_image_handle_get_ispe_height(handle));
    const QSize shown(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
    return withinLimit(shown) && (coded.isEmpty() || withinLimit(coded));
}

QColorSpace::TransferFunction transferOf(heif_transfer_characteristics tc, float *gamma)
{
    *gamma = 0.0f;
    switch (tc) {
    case heif_transfer_characteristic_linear:
        return QColorSpace::TransferFunction::Linear;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M:
        *gamma = 2.2f;
        return QColorSpace::TransferFunction::Gamma;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G:
        *gamma = 2.8f;
        return QColorSpace::TransferFunction::Gamma;
    default:
        // sRGB and the BT.601/709/2020 curves are close to each other. Qt 6.4 has no PQ or HLG
        // curve, so HDR transfers are approximated by sRGB as well.
        return QColorSpace::TransferFunction::SRgb;
    }
}

QColorSpace colorSpaceFromNclx(const heif_color_profile_nclx *nclx)
{
    float gamma = 0.0f;
    const QColorSpace::TransferFunction transfer = transferOf(nclx->transfer_characteristics, &gamma);
    switch (nclx->color_primaries) {
    case heif_color_primaries_unspecified:
    case heif_color_primaries_ITU_R_BT_709_5:
        return QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma);
    case heif_color_primaries_SMPTE_EG_432_1:
        return QColorSpace(QColorSpace::Primaries::DciP3D65, transfer, gamma);
    default:
        break;
    }
    const QColorSpace space(QPointF(nclx->color_primary_white_x, nclx->color_primary_white_y),
                            QPointF(nclx->color_primary_red_x, nclx->color_primary_red_y),
                            QPointF(nclx->color_primary_green_x, nclx->color_primary_green_y),
                            QPointF(nclx->color_primary_blue_x, nclx->color_primary_blue_y), transfer, gamma);
    return space.isValid() ? space : QColorSpace(QColorSpace::SRgb);
}

// The colour space of the decoded pixels: the ICC profile when Qt can use it, else the nclx
// description of the item or of the bitstream, else sRGB.
QColorSpace colorSpaceOf(const heif_image_handle *handle, const heif_image *image)
{
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_rICC || type == heif_color_profile_type_prof) {
        QByteArray icc(qsizetype(heif_image_handle_get_raw_color_profile_size(handle)), Qt::Uninitialized);
        if (!icc.isEmpty() && heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok) {
            const QColorSpace space = QColorSpace::fromIccProfile(icc);
            if (space.isValid())
                return space;
        }
    }
    // libheif 1.15 may hand out a profile together with an error (unknown primaries, say): it is
    // owned, and freed, either way.
    heif_color_profile_nclx *raw = nullptr;
    heif_error err = heif_image_handle_get_nclx_color_profile(handle, &raw);
    NclxPtr nclx(raw);
    if (err.code == heif_error_Ok && nclx)
        return colorSpaceFromNclx(nclx.get());
    raw = nullptr;
    err = heif_image_get_nclx_color_profile(image, &raw);
    nclx.reset(raw);
    if (err.code == heif_error_Ok && nclx)
        return colorSpaceFromNclx(nclx.get());
    return QColorSpace(QColorSpace::SRgb);
}

// Copies the interleaved RGBA rows of the crop rectangle into a QImage; samples above 8 bits
// are widened to 16.
QImage copyPixels(const heif_image *image, const heifboxes::ItemGeometry &geometry, bool highBitDepth,
                  bool premultiplied)
{
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const QSize coded(heif_image_get_width(image, heif_channel_interleaved),
                      heif_image_get_height(image, heif_channel_interleaved));
    if (!plane || !withinLimit(coded))
        return QImage();
    const QRect crop = geometry.cropRect(coded);
    const int width = crop.width();
    const int height = crop.height();
    const int pixelBytes = highBitDepth ? 8 : 4;

    QImage::Format format;
    if (highBitDepth)
        format = premultiplied ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBA64;
    else
        format = premultiplied ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA8888;
    QImage out(width, height, format);
    if (out.isNull())
        return QImage();

    const int bits = heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved);
    for (int y = 0; y < height; ++y) {
        const uint8_t *src = plane + qsizetype(y + crop.top()) * stride + qsizetype(crop.left()) * pixelBytes;
        if (!highBitDepth || bits >= 16) {
            std::memcpy(out.scanLine(y), src, size_t(width) * pixelBytes);
            continue;
        }
        const auto *in = reinterpret_cast<const uint16_t *>(src);
        auto *dst = reinterpret_cast<uint16_t *>(out.scanLine(y));
        for (int i = 0; i < width * 4; ++i) {
            const uint32_t v = in[i];
            dst[i] = uint16_t((v << (16 - bits)) | (v >> (2 * bits - 16)));
        }
    }
    return out;
}

QImage decodeHandle(const heif_image_handle *handle, const heifboxes::ItemGeometry &geometry)
{
    if (!decodable(handle))
        return QImage();

    OptionsPtr options(heif_decoding_options_alloc());
    if (!options)
        return QImage();
    options->ignore_transformations = 1;

    const bool highBitDepth = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
    const heif_chroma chroma = highBitDepth ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
    heif_image *decodedRaw = nullptr;
    if (heif_decode_image(handle, &decodedRaw, heif_colorspace_RGB, chroma, options.get()).code != heif_error_Ok)
        return QImage();
    HeifImagePtr decoded(decodedRaw);

    const bool premultiplied = heif_image_handle_is_premultiplied_alpha(handle);
    QImage image = copyPixels(decoded.get(), geometry, highBitDepth, premultiplied);
    if (image.isNull())
        return QImage();
    const QColorSpace space = colorSpaceOf(handle, decoded.get());
    decoded.reset();

    if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) {
        image.setColorSpace(space);
        image.convertToColorSpace(QColorSpace::SRgb);
    }
    image.setColorSpace(QColorSpace());
    image.convertTo(QImage::Format_RGBA8888_Premultiplied);
    return image;
}

// Scales down so that the longer side is at most maxPixelSize; the shorter side is rounded up
// so the result still covers a target of the same aspect ratio.
QImage fitWithin(const QImage &image, int maxPixelSize)
{
    if (image.isNull() || maxPixelSize <= 0 || std::max(image.width(), image.height()) <= maxPixelSize)
        return image;
    const bool landscape = image.width() >= image.height();
    const double scale = double(maxPixelSize) / (landscape ? image.width() : image.height());
    const int shorter = std::clamp(int(std::ceil((landscape ? image.height() : image.width()) * scale - 1e-9)), 1,
                                   maxPixelSize);
    const QSize size = landscape ? QSize(maxPixelSize, shorter) : QSize(shorter, maxPixelSize);
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

bool readHeifProperties(const QString &path, HeifProperties *properties)
{
    OpenFile file;
    if (!openPrimary(path, &file))
        return false;
    if (properties) {
        const QSize size = unrotatedSize(file.primary.get(), file.geometry.value(file.primaryId));
        properties->size = (size.width() > 0 && size.height() > 0) ? size : QSize(-1, -1);
        properties->hasAlpha = heif_image_handle_has_alpha_channel(file.primary.get());
    }
    return true;
}

bool readHeifPictures(const QString &path, HeifPictures *pictures)
{
    OpenFile file;
    if (!openPrimary(path, &file))
        return false;
    pictures->images = std::max(1, heif_context_get_number_of_top_level_images(file.context.get()));
    pictures->sequenceFrames = std::max(0, heifboxes::sequenceSampleCount(file.data));
    return true;
}

QImage decodeHeif(const QString &path)
{
    OpenFile file;
    if (!openPrimary(path, &file))
        return QImage();
    return decodeHandle(file.primary.get(), file.geometry.value(file.primaryId));
}

QImage heifThumbnail(const QString &path, int maxPixelSize, bool fromImageAlways)
{
    OpenFile file;
    if (!openPrimary(path, &file))
        return QImage();

    if (!fromImageAlways) {
        const int count = heif_image_handle_get_number_of_thumbnails(file.primary.get());
        if (count > 0) {
            std::vector<heif_item_id> ids(static_cast<size_t>(count));
            heif_image_handle_get_list_of_thumbnail_IDs(file.primary.get(), ids.data(), count);
            heif_image_handle *thumbRaw = nullptr;
            if (heif_image_handle_get_thumbnail(file.primary.get(), ids.front(), &thumbRaw).code == heif_error_Ok) {
                const HandlePtr thumb(thumbRaw);
                const QImage image = decodeHandle(thumb.get(), file.geometry.value(ids.front()));
                if (!image.isNull())
                    return fitWithin(image, maxPixelSize);
            }
        }
    }
    return fitWithin(decodeHandle(file.primary.get(), file.geometry.value(file.primaryId)), maxPixelSize);
}

} // namespace platform

namespace platform {

namespace {

constexpr size_t kMaxMetadataItem = size_t(64) * 1024 * 1024;

// The first metadata item of the primary image of the given type (and content type, when given).
QByteArray metadataItem(const heif_image_handle *handle, const char *type, const char *contentType)
{
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, type);
    if (count < 1)
        return {};
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), count);
    for (const heif_item_id id : ids) {
        if (contentType && std::strcmp(heif_image_handle_get_metadata_content_type(handle, id), contentType) != 0)
            continue;
        const size_t size = heif_image_handle_get_metadata_size(handle, id);
        if (size == 0 || size > kMaxMetadataItem)
            return {};
        QByteArray item(qsizetype(size), Qt::Uninitialized);
        if (heif_image_handle_get_metadata(handle, id, item.data()).code != heif_error_Ok)
            return {};
        return item;
    }
    return {};
}

HeifMetadata metadataOf(heif_context *context)
{
    heif_image_handle *raw = nullptr;
    if (heif_context_get_primary_image_handle(context, &raw).code != heif_error_Ok)
        return {};
    const HandlePtr handle(raw);
    HeifMetadata metadata;
    const QByteArray exif = metadataItem(handle.get(), "Exif", nullptr);
    if (exif.size() >= 4) {
        // The item starts with the offset of the TIFF header, counted from the end of that field.
        const auto *p = reinterpret_cast<const uchar *>(exif.constData());
        const quint64 offset = (quint64(p[0]) << 24) | (quint64(p[1]) << 16) | (quint64(p[2]) << 8) | quint64(p[3]);
        if (offset < quint64(exif.size() - 4))
            metadata.exif = exif.mid(qsizetype(4 + offset));
    }
    metadata.xmp = metadataItem(handle.get(), "mime", "application/rdf+xml");
    return metadata;
}

} // namespace

HeifMetadata readHeifMetadata(const QByteArray &data)
{
    heifCapabilities();
    const ContextPtr context(heif_context_alloc());
    if (!context || data.isEmpty()
        || heif_context_read_from_memory_without_copy(context.get(), data.constData(), size_t(data.size()), nullptr)
                   .code
               != heif_error_Ok)
        return {};
    return metadataOf(context.get());
}

} // namespace platform
