#include "platform/HeifImageIO.h"

#include <QThread>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

// HEIC (x265) and AVIF (aom) encoding through libheif, 8 bits per channel.
// AV1 goes through libheif too, so both formats share one colour, alpha and container path;
// libheif writes no EXIF here and no rotation (irot/imir) unless asked to.
// libheif's 10-bit AV1 path trips an assertion in Debian's aom 3.6; only 8 bits are ever sent.

namespace platform {
namespace {

// x265's libheif default ("slow") takes almost twice as long for nearly the same size.
constexpr const char *kX265Preset = "medium";
// aom: 0 is slowest; 6 is its usual still-image trade-off between size and time.
constexpr int kAomSpeed = 6;
constexpr int kAomMaxThreads = 16;

struct HeifContextDeleter
{
    void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HeifEncoderDeleter
{
    void operator()(heif_encoder *e) const { heif_encoder_release(e); }
};
struct HeifImageDeleter
{
    void operator()(heif_image *i) const { heif_image_release(i); }
};
struct HeifNclxDeleter
{
    void operator()(heif_color_profile_nclx *n) const { heif_nclx_color_profile_free(n); }
};
struct HeifOptionsDeleter
{
    void operator()(heif_encoding_options *o) const { heif_encoding_options_free(o); }
};

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

bool check(const heif_error &err, QString *error)
{
    if (err.code == heif_error_Ok)
        return true;
    return fail(error, QString::fromUtf8(err.message ? err.message : "libheif error"));
}

bool isOpaque(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return true;
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *line = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x)
            if (line[4 * x + 3] != 255)
                return false;
    }
    return true;
}

// Straight-alpha RGBA for images with transparency (the file format stores alpha unassociated),
// plain RGB for opaque ones so that no alpha plane is written.
std::unique_ptr<heif_image, HeifImageDeleter> makeHeifImage(const QImage &image, QString *error)
{
    const bool opaque = isOpaque(image);
    const QImage pixels = image.convertToFormat(opaque ? QImage::Format_RGB888 : QImage::Format_RGBA8888);
    if (pixels.isNull()) {
        fail(error, QStringLiteral("Out of memory"));
        return nullptr;
    }
    heif_image *raw = nullptr;
    if (!check(heif_image_create(pixels.width(), pixels.height(), heif_colorspace_RGB,
                                 opaque ? heif_chroma_interleaved_RGB : heif_chroma_interleaved_RGBA, &raw),
               error))
        return nullptr;
    std::unique_ptr<heif_image, HeifImageDeleter> img(raw);
    if (!check(heif_image_add_plane(img.get(), heif_channel_interleaved, pixels.width(), pixels.height(), 8), error))
        return nullptr;

    int stride = 0;
    uint8_t *plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
    if (!plane) {
        fail(error, QStringLiteral("No image plane"));
        return nullptr;
    }
    const size_t rowBytes = size_t(pixels.width()) * (opaque ? 3 : 4);
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), pixels.constScanLine(y), rowBytes);
    return img;
}

// sRGB: BT.709 primaries, the sRGB transfer curve, BT.601 YCbCr matrix, full range.
std::unique_ptr<heif_color_profile_nclx, HeifNclxDeleter> srgbNclx()
{
    std::unique_ptr<heif_color_profile_nclx, HeifNclxDeleter> nclx(heif_nclx_color_profile_alloc());
    if (nclx) {
        nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
        nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
        nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
        nclx->full_range_flag = 1;
    }
    return nclx;
}

bool configureEncoder(heif_encoder *encoder, HeifFormat format, double quality, QString *error)
{
    const int q = int(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
    if (!check(heif_encoder_set_lossy_quality(encoder, q), error))
        return false;
    if (format == HeifFormat::HEIC)
        return check(heif_encoder_set_parameter_string(encoder, "preset", kX265Preset), error);
    const int threads = std::clamp(QThread::idealThreadCount(), 1, kAomMaxThreads);
    return check(heif_encoder_set_parameter_integer(encoder, "speed", kAomSpeed), error)
           && check(heif_encoder_set_parameter_integer(encoder, "threads", threads), error);
}

heif_error appendToByteArray(heif_context *, const void *data, size_t size, void *userdata)
{
    try {
        static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data), qsizetype(size));
    } catch (const std::bad_alloc &) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "Out of memory"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

} // namespace

QByteArray encodeHeif(const QImage &image, HeifFormat format, double quality, QString *error)
{
    if (image.isNull()) {
        fail(error, QStringLiteral("Empty image"));
        return {};
    }
    const HeifCapabilities &caps = heifCapabilities(); // also initialises libheif
    const bool heic = format == HeifFormat::HEIC;
    if (!(heic ? caps.heicWrite : caps.avifWrite)) {
        fail(error, heic ? QStringLiteral("No HEVC encoder available") : QStringLiteral("No AV1 encoder available"));
        return {};
    }

    std::unique_ptr<heif_context, HeifContextDeleter> ctx(heif_context_alloc());
    if (!ctx) {
        fail(error, QStringLiteral("Out of memory"));
        return {};
    }
    heif_encoder *rawEncoder = nullptr;
    if (!check(heif_context_get_encoder_for_format(ctx.get(), heic ? heif_compression_HEVC : heif_compression_AV1,
                                                   &rawEncoder),
               error))
        return {};
    std::unique_ptr<heif_encoder, HeifEncoderDeleter> encoder(rawEncoder);
    if (!configureEncoder(encoder.get(), format, quality, error))
        return {};

    auto img = makeHeifImage(image, error);
    if (!img)
        return {};
    auto nclx = srgbNclx();
    std::unique_ptr<heif_encoding_options, HeifOptionsDeleter> options(heif_encoding_options_alloc());
    if (!nclx || !options) {
        fail(error, QStringLiteral("Out of memory"));
        return {};
    }
    if (!check(heif_image_set_nclx_color_profile(img.get(), nclx.get()), error))
        return {};
    options->output_nclx_profile = nclx.get();
    // Write the colr box even where it equals the default, so readers never guess.
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
    options->image_orientation = heif_orientation_normal;

    if (!check(heif_context_encode_image(ctx.get(), img.get(), encoder.get(), options.get(), nullptr), error))
        return {};

    QByteArray out;
    heif_writer writer{1, appendToByteArray};
    if (!check(heif_context_write(ctx.get(), &writer, &out), error))
        return {};
    return out;
}

} // namespace platform
