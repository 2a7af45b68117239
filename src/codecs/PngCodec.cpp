#include "codecs/ImageCodecs.h"

#include <QColorSpace>
#include <QtEndian>

#include <dlfcn.h>
#include <libdeflate.h>
#include <libimagequant.h>
#include <lodepng.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr unsigned kLodePngAllocationError = 83;
constexpr char kIccProfileName[] = "ICC Profile";

// The deep formats: 10-bit, 16-bit RGBA and floating point. They are written as 16-bit RGBA.
bool isDeepRgbFormat(QImage::Format format)
{
    switch (format) {
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return true;
    default:
        return false;
    }
}

constexpr unsigned kLodePngCancelled = 84;

// LodePNG's custom zlib step: one libdeflate call at its strongest level over all filtered rows.
// The call cannot stop halfway: a cancel check in the context is asked before it.
unsigned pngZlibCompress(unsigned char **out, size_t *outSize, const unsigned char *in, size_t inSize,
                         const LodePNGCompressSettings *settings)
{
    const auto *cancelled = static_cast<const ImageCodecs::CancelCheck *>(settings->custom_context);
    if (cancelled && *cancelled && (*cancelled)())
        return kLodePngCancelled;
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(12);
    if (!compressor)
        return kLodePngAllocationError;
    const size_t bound = libdeflate_zlib_compress_bound(compressor, inSize);
    // LodePNG releases the buffer with free().
    auto *buffer = static_cast<unsigned char *>(std::malloc(bound));
    if (!buffer) {
        libdeflate_free_compressor(compressor);
        return kLodePngAllocationError;
    }
    const size_t size = libdeflate_zlib_compress(compressor, in, inSize, buffer, bound);
    libdeflate_free_compressor(compressor);
    if (size == 0) {
        std::free(buffer);
        return kLodePngAllocationError;
    }
    *out = buffer;
    *outSize = size;
    return 0;
}

// How a colour space goes into the PNG: nothing, gAMA and cHRM chunks, or an ICC profile.
struct ColourDescription
{
    QByteArray icc;
    float gamma = 0.0f; // > 0: written as gAMA (and cHRM with the sRGB primaries)
};

// Qt gives every valid colour space ICC bytes, generating about 460 bytes for sRGB, and its PNG
// reader derives sRGB from an sRGB or gAMA chunk. Such a profile says nothing that an untagged
// PNG does not, and an RGB profile forbids LodePNG the grey colour types, so plain sRGB is
// written without iCCP, and sRGB primaries with another plain gamma as the gAMA and cHRM chunks
// that describe them exactly, which leave grey images grey.
ColourDescription describeColourSpace(const QColorSpace &colorSpace)
{
    if (!colorSpace.isValid() || colorSpace == QColorSpace(QColorSpace::SRgb))
        return {};
    if (colorSpace.primaries() == QColorSpace::Primaries::SRgb) {
        if (colorSpace.transferFunction() == QColorSpace::TransferFunction::Linear)
            return {{}, 1.0f};
        if (colorSpace.transferFunction() == QColorSpace::TransferFunction::Gamma) {
            const float gamma = colorSpace.gamma();
            if (std::abs(gamma - 2.2f) < 0.01f)
                return {};
            if (gamma > 0.0f && std::isfinite(gamma))
                return {{}, gamma};
        }
    }
    return {colorSpace.iccProfile(), 0.0f};
}

// gAMA holds the encoding exponent (1 / gamma), cHRM the sRGB primaries and D65 white, both
// times 100000.
void setGammaChunks(LodePNGInfo *info, float gamma)
{
    info->gama_defined = 1;
    info->gama_gamma = unsigned(std::lround(100000.0 / double(gamma)));
    info->chrm_defined = 1;
    info->chrm_white_x = 31270;
    info->chrm_white_y = 32900;
    info->chrm_red_x = 64000;
    info->chrm_red_y = 33000;
    info->chrm_green_x = 30000;
    info->chrm_green_y = 60000;
    info->chrm_blue_x = 15000;
    info->chrm_blue_y = 6000;
}

enum class RawType { Rgba8, Rgba16, Grey16 };

struct RawImage
{
    RawType type = RawType::Rgba8;
    std::vector<unsigned char> bytes;
};

// The rows one after another as LodePNG expects them; 16-bit samples big-endian.
bool buildRawImage(const QImage &image, RawImage *raw)
{
    const QImage::Format format = image.format();
    raw->type = format == QImage::Format_Grayscale16 ? RawType::Grey16
                : isDeepRgbFormat(format)            ? RawType::Rgba16
                                                     : RawType::Rgba8;
    const QImage converted = raw->type == RawType::Grey16 ? image
                             : raw->type == RawType::Rgba16 ? image.convertToFormat(QImage::Format_RGBA64)
                                                            : image.convertToFormat(QImage::Format_RGBA8888);
    if (converted.isNull())
        return false;

    const size_t width = size_t(converted.width());
    const size_t rowBytes = width * (raw->type == RawType::Rgba8 ? 4 : raw->type == RawType::Rgba16 ? 8 : 2);
    raw->bytes.resize(rowBytes * size_t(converted.height()));
    unsigned char *out = raw->bytes.data();
    for (int y = 0; y < converted.height(); ++y, out += rowBytes) {
        const uchar *line = converted.constScanLine(y);
        if (raw->type == RawType::Rgba8) {
            std::memcpy(out, line, rowBytes);
            continue;
        }
        const auto *samples = reinterpret_cast<const quint16 *>(line);
        for (size_t i = 0; i < rowBytes / 2; ++i)
            qToBigEndian(samples[i], out + 2 * i);
    }
    return true;
}

struct LodePngState
{
    LodePNGState state;
    LodePngState() { lodepng_state_init(&state); }
    ~LodePngState() { lodepng_state_cleanup(&state); }
    LodePngState(const LodePngState &) = delete;
    LodePngState &operator=(const LodePngState &) = delete;
};

QByteArray encodeRaw(const RawImage &raw, unsigned width, unsigned height, LodePNGState *state)
{
    unsigned char *out = nullptr;
    size_t outSize = 0;
    const unsigned error = lodepng_encode(&out, &outSize, raw.bytes.data(), width, height, state);
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(out, &std::free);
    if (error != 0 || !out || outSize == 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), qsizetype(outSize));
}

// libimagequant's progress report: 0 stops the quantiser (LIQ_ABORTED) or the remapping.
int continueUnlessCancelled(float, void *context)
{
    return (*static_cast<const ImageCodecs::CancelCheck *>(context))() ? 0 : 1;
}

struct LiqDeleter
{
    void operator()(liq_attr *attr) const { liq_attr_destroy(attr); }
    void operator()(liq_image *image) const { liq_image_destroy(image); }
    void operator()(liq_result *result) const { liq_result_destroy(result); }
};

} // namespace

QByteArray ImageCodecs::writePngLossless(const QImage &image)
{
    return writePngLossless(image, CancelCheck());
}

QByteArray ImageCodecs::writePngLossless(const QImage &image, const CancelCheck &cancelled)
try {
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return {};
    RawImage raw;
    try {
        if (!buildRawImage(image, &raw))
            return {};
    } catch (const std::bad_alloc &) {
        return {};
    }

    LodePngState lode;
    const LodePNGColorType colorType = raw.type == RawType::Grey16 ? LCT_GREY : LCT_RGBA;
    const unsigned bitDepth = raw.type == RawType::Rgba8 ? 8 : 16;
    lode.state.info_raw.colortype = colorType;
    lode.state.info_raw.bitdepth = bitDepth;
    lode.state.info_png.color.colortype = colorType;
    lode.state.info_png.color.bitdepth = bitDepth;
    lode.state.encoder.zlibsettings.custom_zlib = pngZlibCompress;
    lode.state.encoder.zlibsettings.custom_context = &cancelled;

    const ColourDescription colour = describeColourSpace(image.colorSpace());
    if (colour.gamma > 0.0f)
        setGammaChunks(&lode.state.info_png, colour.gamma);
    const QByteArray &profile = colour.icc;
    const bool profileSet = !profile.isEmpty()
        && lodepng_set_icc(&lode.state.info_png, kIccProfileName,
                           reinterpret_cast<const unsigned char *>(profile.constData()), unsigned(profile.size()))
            == 0;

    const unsigned width = unsigned(image.width());
    const unsigned height = unsigned(image.height());
    QByteArray png = encodeRaw(raw, width, height, &lode.state);
    if (png.isEmpty() && profileSet && !(cancelled && cancelled())) {
        // A profile LodePNG cannot write (wrong colour model, malformed) is dropped, not the image.
        lodepng_clear_icc(&lode.state.info_png);
        png = encodeRaw(raw, width, height, &lode.state);
    }
    return png;
} catch (const std::exception &) {
    return {};
}

// libimagequant's OpenMP threads spin while they wait for work, which costs more than they
// gain: the quantiser is faster on the calling thread alone, with the same palette. The thread
// count is a per-thread setting of the OpenMP runtime, found at run time (a build of the library
// without OpenMP has none and needs none).
static void quantiseOnThisThreadOnly()
{
    using SetThreads = void (*)(int);
    static const auto setThreads = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    thread_local bool done = false;
    if (setThreads && !done) {
        setThreads(1);
        done = true;
    }
}

QByteArray ImageCodecs::writePngLossy(const QImage &image, int quality)
{
    return writePngLossy(image, quality, CancelCheck());
}

QByteArray ImageCodecs::writePngPerceptual(const QImage &image)
{
    return writePngPerceptual(image, CancelCheck());
}

QByteArray ImageCodecs::writePngLossy(const QImage &image, int quality, const CancelCheck &cancelled)
{
    quality = std::clamp(quality, 1, 100);
    const int minimum = quality < 30 ? 0 : quality - 30;
    return writePngQuantized(image, minimum, quality, cancelled);
}

QByteArray ImageCodecs::writePngPerceptual(const QImage &image, const CancelCheck &cancelled)
{
    if (image.format() == QImage::Format_Grayscale16 || isDeepRgbFormat(image.format()))
        return {};
    return writePngQuantized(image, 80, 100, cancelled);
}

QByteArray ImageCodecs::writePngQuantized(const QImage &image, int minQuality, int maxQuality,
                                          const CancelCheck &cancelled)
try {
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return {};
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull())
        return {};
    const int width = rgba.width();
    const int height = rgba.height();

    quantiseOnThisThreadOnly();
    const std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr)
        return {};
    if (liq_set_quality(attr.get(), std::clamp(minQuality, 0, 100), std::clamp(maxQuality, 0, 100)) != LIQ_OK)
        return {};
    auto *cancelContext = const_cast<CancelCheck *>(&cancelled);
    if (cancelled)
        liq_attr_set_progress_callback(attr.get(), continueUnlessCancelled, cancelContext);

    // libimagequant only reads through the row pointers.
    std::vector<void *> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[size_t(y)] = const_cast<uchar *>(rgba.constScanLine(y));
    const std::unique_ptr<liq_image, LiqDeleter> liqImage(
        liq_image_create_rgba_rows(attr.get(), rows.data(), width, height, 0));
    if (!liqImage)
        return {};

    // A minimum quality the palette cannot reach shows as LIQ_QUALITY_TOO_LOW.
    liq_result *quantized = nullptr;
    if (liq_image_quantize(liqImage.get(), attr.get(), &quantized) != LIQ_OK || !quantized)
        return {};
    const std::unique_ptr<liq_result, LiqDeleter> result(quantized);

    if (cancelled) {
        if (cancelled())
            return {};
        liq_result_set_progress_callback(result.get(), continueUnlessCancelled, cancelContext);
    }
    std::vector<unsigned char> indices(size_t(width) * size_t(height), 0);
    liq_set_dithering_level(result.get(), 1.0f);
    if (liq_write_remapped_image(result.get(), liqImage.get(), indices.data(), indices.size()) != LIQ_OK)
        return {};

    const liq_palette *palette = liq_get_palette(result.get());
    QImage indexed(width, height, QImage::Format_Indexed8);
    if (!palette || indexed.isNull())
        return {};
    QList<QRgb> colours;
    colours.reserve(int(palette->count));
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color &c = palette->entries[i];
        colours.append(qRgba(c.r, c.g, c.b, c.a));
    }
    indexed.setColorTable(colours);
    for (int y = 0; y < height; ++y)
        std::memcpy(indexed.scanLine(y), indices.data() + size_t(y) * size_t(width), size_t(width));
    indexed.setColorSpace(rgba.colorSpace());
    return writePngLossless(indexed, cancelled);
} catch (const std::exception &) {
    return {};
}
