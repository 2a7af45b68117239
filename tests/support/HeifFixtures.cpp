/*
 * Builds image files in memory for tests: HEIF or AVIF through libheif with optional colour
 * profiles, thumbnails, extra images and metadata, plus an Exif block holding only an orientation,
 * a JPEG carrying it, a header-only PNG and the CRC its chunks need. makeHeif converts each QImage
 * to a libheif image, encodes it into one context and writes the context through a callback
 * appending to a QByteArray. Each libheif object is held in a HeifPtr, so each early return on
 * error releases what was allocated. pngCrc also serves the PNG fixtures in Fixtures.cpp.
 */
#include "HeifFixtures.h"

#include <QBuffer>
#include <QImageWriter>

#include <libheif/heif.h>

#include <memory>

namespace fixtures {

namespace {

// One deleter for every libheif type; overload resolution picks the matching release call for each
// pointer.
struct HeifDeleter
{
    void operator()(heif_context *c) const { heif_context_free(c); }
    void operator()(heif_image *i) const { heif_image_release(i); }
    void operator()(heif_encoder *e) const { heif_encoder_release(e); }
    void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
    void operator()(heif_encoding_options *o) const { heif_encoding_options_free(o); }
    void operator()(heif_color_profile_nclx *n) const { heif_nclx_color_profile_free(n); }
};
template <typename T>
using HeifPtr = std::unique_ptr<T, HeifDeleter>;

// heif_writer callback: appends each block to the QByteArray passed as userdata and always reports
// success.
heif_error writeToArray(heif_context *, const void *data, size_t size, void *userdata)
{
    static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}


void putBE32(QByteArray &out, quint32 v)
{
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

heif_image *toHeifImage(const QImage &source)
{
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    bool alpha = false;
    // Any alpha below 255 makes the image RGBA, and the scan stops at the first one; fully opaque
    // sources become 3-channel RGB.
    for (int y = 0; y < rgba.height() && !alpha; ++y)
        for (int x = 0; x < rgba.width() && !alpha; ++x)
            alpha = rgba.constScanLine(y)[4 * x + 3] != 255;
    heif_image *image = nullptr;
    // Returns null when creation fails; otherwise the caller owns the image.
    if (heif_image_create(rgba.width(), rgba.height(), heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image)
            .code != heif_error_Ok)
        return nullptr;
    heif_image_add_plane(image, heif_channel_interleaved, rgba.width(), rgba.height(), 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *in = rgba.constScanLine(y);
        // Rows advance by libheif's stride, which can exceed width × channels; each pixel copies
        // the first 3 or 4 of its RGBA bytes.
        uint8_t *out = plane + qsizetype(y) * stride;
        for (int x = 0; x < rgba.width(); ++x)
            for (int c = 0; c < channels; ++c)
                out[x * channels + c] = in[x * 4 + c];
    }
    return image;
}

} // namespace

QByteArray makeHeif(const QImage &source, const HeifFixtureOptions &options, QString *error)
{
    const auto failed = [error](const char *what, const heif_error &err) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(err.message));
        return QByteArray();
    };
    heif_init(nullptr);

    HeifPtr<heif_context> ctx(heif_context_alloc());
    HeifPtr<heif_image> image(toHeifImage(source));
    if (!image)
        return failed("image", heif_error{heif_error_Memory_allocation_error, heif_suberror_Unspecified, "create"});
    if (!options.icc.isEmpty())
        heif_image_set_raw_color_profile(image.get(), "prof", options.icc.constData(), size_t(options.icc.size()));
    // Applied only when primaries are set; it is owned here and has to stay alive through
    // encoding, which reads it through the encoding options.
    HeifPtr<heif_color_profile_nclx> nclx(heif_nclx_color_profile_alloc());
    if (options.nclxPrimaries) {
        heif_nclx_color_profile_set_color_primaries(nclx.get(), uint16_t(options.nclxPrimaries));
        heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), uint16_t(options.nclxTransfer));
        heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), 6);
        nclx->full_range_flag = 1;
        heif_image_set_nclx_color_profile(image.get(), nclx.get());
    }

    heif_encoder *encoderRaw = nullptr;
    heif_error err = heif_context_get_encoder_for_format(ctx.get(), options.avif ? heif_compression_AV1 : heif_compression_HEVC,
                                              &encoderRaw);
    if (err.code != heif_error_Ok)
        return failed("encoder", err);
    HeifPtr<heif_encoder> encoder(encoderRaw);
    // Lossless also forces 4:4:4 chroma; otherwise only quality is set.
    if (options.lossless) {
        heif_encoder_set_lossless(encoder.get(), 1);
        heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
    } else {
        heif_encoder_set_lossy_quality(encoder.get(), options.quality);
    }

    HeifPtr<heif_encoding_options> encoding(heif_encoding_options_alloc());
    encoding->image_orientation = heif_orientation(options.containerOrientation);
    encoding->macOS_compatibility_workaround = options.grid;
    if (options.nclxPrimaries) {
        encoding->output_nclx_profile = nclx.get();
        encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
    }
    heif_image_handle *handleRaw = nullptr;
    err = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), encoding.get(), &handleRaw);
    if (err.code != heif_error_Ok)
        return failed("encode", err);
    HeifPtr<heif_image_handle> handle(handleRaw);

    // A positive thumbnailSize has libheif scale the main image itself and takes precedence over
    // an explicit thumbnail image.
    if (options.thumbnailSize > 0) {
        heif_image_handle *thumbRaw = nullptr;
        err = heif_context_encode_thumbnail(ctx.get(), image.get(), handle.get(), encoder.get(), encoding.get(),
                                            options.thumbnailSize, &thumbRaw);
        if (err.code != heif_error_Ok)
            return failed("thumbnail", err);
        HeifPtr<heif_image_handle> thumb(thumbRaw);
    } else if (!options.thumbnail.isNull()) {
        // An explicit thumbnail is encoded as an image of its own and then linked to the main
        // image, which is first set primary.
        HeifPtr<heif_image> thumbImage(toHeifImage(options.thumbnail));
        heif_image_handle *thumbRaw = nullptr;
        err = heif_context_encode_image(ctx.get(), thumbImage.get(), encoder.get(), encoding.get(), &thumbRaw);
        if (err.code != heif_error_Ok)
            return failed("thumbnail", err);
        HeifPtr<heif_image_handle> thumb(thumbRaw);
        heif_context_set_primary_image(ctx.get(), handle.get());
        // libheif 1.15 swaps the two handles of heif_context_assign_thumbnail.
#if LIBHEIF_HAVE_VERSION(1, 16, 0)
        err = heif_context_assign_thumbnail(ctx.get(), handle.get(), thumb.get());
#else
        err = heif_context_assign_thumbnail(ctx.get(), thumb.get(), handle.get());
#endif
        if (err.code != heif_error_Ok)
            return failed("assign thumbnail", err);
    }
    for (const QImage &more : options.moreImages) {
        HeifPtr<heif_image> moreImage(toHeifImage(more));
        heif_image_handle *moreRaw = nullptr;
        err = heif_context_encode_image(ctx.get(), moreImage.get(), encoder.get(), encoding.get(), &moreRaw);
        if (err.code != heif_error_Ok)
            return failed("more images", err);
        HeifPtr<heif_image_handle> moreHandle(moreRaw);
    }
    // The main image is set primary again after the extra images are encoded.
    if (!options.moreImages.isEmpty())
        heif_context_set_primary_image(ctx.get(), handle.get());
    if (options.exifOrientation > 0 || !options.exif.isEmpty()) {
        // An explicit Exif block takes precedence; an orientation-only block is built only when
        // none is given. Either is attached to the main image.
        const QByteArray exif = options.exif.isEmpty() ? makeExifOrientationBlock(options.exifOrientation) : options.exif;
        err = heif_context_add_exif_metadata(ctx.get(), handle.get(), exif.constData(), int(exif.size()));
        if (err.code != heif_error_Ok)
            return failed("exif", err);
    }

    if (!options.xmp.isEmpty()) {
        err = heif_context_add_XMP_metadata(ctx.get(), handle.get(), options.xmp.constData(), int(options.xmp.size()));
        if (err.code != heif_error_Ok)
            return failed("xmp", err);
    }

    QByteArray out;
    // The appending writer; out receives the whole file.
    heif_writer writer{1, writeToArray};
    err = heif_context_write(ctx.get(), &writer, &out);
    if (err.code != heif_error_Ok)
        return failed("write", err);
    return out;
}

// Little-endian TIFF: the orientation is written low byte first and padded to 4 bytes, e.g. 6
// gives bytes 6, 0, 0, 0; the block is 26 bytes.
QByteArray makeExifOrientationBlock(int orientation)
{
    // TIFF header, one IFD with a single SHORT entry, no next IFD.
    QByteArray exif("II*\0\x08\0\0\0", 8);
    exif.append("\x01\0", 2);                        // one entry
    exif.append("\x12\x01\x03\0\x01\0\0\0", 8);      // tag 0x0112, SHORT, count 1
    exif.append(char(orientation & 0xff)).append(char(orientation >> 8)).append("\0\0", 2);
    exif.append("\0\0\0\0", 4);                      // no next IFD
    return exif;
}

// Encodes at quality 95 and splices an APP1 Exif segment right after the first two bytes, the
// start-of-image marker.
QByteArray makeJpegWithOrientation(const QImage &image, int orientation)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(95);
    writer.write(image.convertToFormat(QImage::Format_RGB32));
    const QByteArray payload = QByteArray("Exif\0\0", 6) + makeExifOrientationBlock(orientation);
    QByteArray app1("\xFF\xE1", 2);
    // The big-endian segment length counts the payload plus its own two bytes; e.g. 6 + 26 = 32
    // payload bytes give 34.
    app1.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xff)).append(payload);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

QByteArray makePngHeader(quint32 width, quint32 height)
{
    // Declares any size without pixel data: IHDR, then an empty IDAT and IEND.
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray chunk("IHDR");
    putBE32(chunk, width);
    putBE32(chunk, height);
    chunk.append("\x08\x06\0\0\0", 5); // 8-bit RGBA, deflate, no filter variants, no interlace
    putBE32(png, 13);
    png.append(chunk);
    // The CRC covers type and data, exactly what chunk holds, but not the length before it.
    putBE32(png, pngCrc(chunk));
    // An empty IDAT lets readers finish the header; IEND closes the file.
    for (const char *type : {"IDAT", "IEND"}) {
        putBE32(png, 0);
        png.append(type);
        putBE32(png, pngCrc(QByteArray(type)));
    }
    return png;
}


// Table-free CRC: starts from all ones and is inverted at the end. Each bit shifts right and XORs
// the constant only when the dropped bit was 1, since 0u - 1 is all ones and 0u - 0 is zero.
quint32 pngCrc(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= uchar(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

} // namespace fixtures
