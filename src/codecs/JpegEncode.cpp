#include "codecs/ImageCodecs.h"
#include "codecs/JpegEncode.h"
#include "codecs/JpegErrorManager.h"

#include <jerror.h>

#include <cstring>
#include <new>

// JPEG encoding and lossless re-optimisation, entirely in memory.
//
// Output goes through a destination manager of our own that appends to a QByteArray. The
// library's memory destination frees and replaces its buffer as it grows but only tells the
// caller the new address when it finishes, so freeing "the" buffer after an error jump would
// free a stale pointer. Here the QByteArray owns the bytes on every path.
//
// Every object that lives across setjmp is owned by the caller of the function that calls
// setjmp (a JpegJob), so no automatic variable of the jumping function is modified between
// setjmp and longjmp, and no C++ object with a destructor is skipped by the jump.

namespace {

constexpr qsizetype kInitialOutputSize = 64 * 1024;

struct ByteArrayDestination
{
    jpeg_destination_mgr pub;
    QByteArray *out;
};

// Makes room after the first `used` bytes. An allocation failure becomes a library error,
// raised outside the catch handler so that the jump leaves no exception behind.
void growDestination(j_compress_ptr cinfo, qsizetype used, qsizetype size)
{
    auto *dest = reinterpret_cast<ByteArrayDestination *>(cinfo->dest);
    bool grown = true;
    try {
        dest->out->resize(size);
    } catch (const std::bad_alloc &) {
        grown = false;
    }
    if (!grown)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->pub.next_output_byte = reinterpret_cast<JOCTET *>(dest->out->data()) + used;
    dest->pub.free_in_buffer = size_t(size - used);
}

void initDestination(j_compress_ptr cinfo)
{
    growDestination(cinfo, 0, kInitialOutputSize);
}

// Called only when the buffer is completely full.
boolean emptyOutputBuffer(j_compress_ptr cinfo)
{
    const qsizetype used = reinterpret_cast<ByteArrayDestination *>(cinfo->dest)->out->size();
    growDestination(cinfo, used, used * 2);
    return TRUE;
}

void termDestination(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<ByteArrayDestination *>(cinfo->dest);
    dest->out->resize(dest->out->size() - qsizetype(dest->pub.free_in_buffer));
}

void useByteArrayDestination(j_compress_ptr cinfo, ByteArrayDestination *dest, QByteArray *out)
{
    dest->pub.init_destination = initDestination;
    dest->pub.empty_output_buffer = emptyOutputBuffer;
    dest->pub.term_destination = termDestination;
    dest->pub.next_output_byte = nullptr;
    dest->pub.free_in_buffer = 0;
    dest->out = out;
    cinfo->dest = &dest->pub;
}

// The library's progress monitor, called between rows and passes: a cancelled job leaves
// through the error exit, as any library error does.
struct CancelMonitor
{
    jpeg_progress_mgr pub{};
    const ImageCodecs::CancelCheck *cancelled = nullptr;
};

void checkCancelled(j_common_ptr cinfo)
{
    const auto *monitor = reinterpret_cast<const CancelMonitor *>(cinfo->progress);
    if (monitor->cancelled && *monitor->cancelled && (*monitor->cancelled)())
        (*cinfo->err->error_exit)(cinfo);
}

// The library objects of one call; owned by the caller of the setjmp function.
struct JpegJob
{
    JpegErrorManager err;
    CancelMonitor monitor;
    jpeg_compress_struct comp;
    jpeg_decompress_struct decomp;
    ByteArrayDestination dest;
    QByteArray out;
    bool compCreated = false;
    bool decompCreated = false;

    explicit JpegJob(const ImageCodecs::CancelCheck &cancelled)
    {
        std::memset(&comp, 0, sizeof comp);
        std::memset(&decomp, 0, sizeof decomp);
        comp.err = installJpegErrorManager(err);
        decomp.err = comp.err;
        if (cancelled) {
            monitor.pub.progress_monitor = checkCancelled;
            monitor.cancelled = &cancelled;
        }
    }
    // Set after jpeg_create_*, which clears the field.
    void watch(j_common_ptr cinfo)
    {
        if (monitor.cancelled)
            cinfo->progress = &monitor.pub;
    }
    ~JpegJob()
    {
        if (compCreated)
            jpeg_destroy_compress(&comp);
        if (decompCreated)
            jpeg_destroy_decompress(&decomp);
    }
    JpegJob(const JpegJob &) = delete;
    JpegJob &operator=(const JpegJob &) = delete;
};

void setTrellisParameters([[maybe_unused]] j_compress_ptr cinfo)
{
#ifdef TINDREL_HAVE_MOZJPEG_PARAMS
    jpeg_c_set_bool_param(cinfo, JBOOLEAN_TRELLIS_QUANT, TRUE);
    jpeg_c_set_bool_param(cinfo, JBOOLEAN_TRELLIS_QUANT_DC, TRUE);
    jpeg_c_set_bool_param(cinfo, JBOOLEAN_USE_SCANS_IN_TRELLIS, TRUE);
    jpeg_c_set_bool_param(cinfo, JBOOLEAN_TRELLIS_Q_OPT, TRUE);
#endif
}

// The image as the library takes it: its own pixels when their layout is one of the library's
// input spaces, an RGB888 copy otherwise. The colour converter reads the same three samples of
// every pixel in each layout and ignores the padding byte, so the output bytes are the same.
struct EncoderInput
{
    QImage pixels;
    J_COLOR_SPACE space = JCS_RGB;
    int components = 3;
};

EncoderInput encoderInput(const QImage &image)
{
    switch (image.format()) {
    case QImage::Format_RGB888:
        return {image, JCS_RGB, 3};
#ifdef JCS_EXTENSIONS
    case QImage::Format_BGR888:
        return {image, JCS_EXT_BGR, 3};
    // Straight alpha only: RGB888 conversion drops it, and so does the padding byte here.
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX8888:
        return {image, JCS_EXT_RGBX, 4};
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        // 0xAARRGGBB words: B, G, R, A in memory on little-endian machines.
        return {image, Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB, 4};
#endif
    default:
        return {image.convertToFormat(QImage::Format_RGB888), JCS_RGB, 3};
    }
}

bool compressImage(JpegJob &job, const EncoderInput &input, int quality)
{
    const QImage &rgb = input.pixels;
    if (setjmp(job.err.jump))
        return false;

    j_compress_ptr cinfo = &job.comp;
    jpeg_create_compress(cinfo);
    job.compCreated = true;
    job.watch(reinterpret_cast<j_common_ptr>(cinfo));
    useByteArrayDestination(cinfo, &job.dest, &job.out);

    cinfo->image_width = JDIMENSION(rgb.width());
    cinfo->image_height = JDIMENSION(rgb.height());
    cinfo->input_components = input.components;
    cinfo->in_color_space = input.space;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->optimize_coding = TRUE;
    jpeg_simple_progression(cinfo);
    setTrellisParameters(cinfo);

    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(int(cinfo->next_scanline)));
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

bool markerStartsWith(const jpeg_marker_struct *marker, const char *tag, unsigned minLength)
{
    return marker->data_length >= minLength && std::memcmp(marker->data, tag, std::strlen(tag)) == 0;
}

// The compressor writes its own JFIF APP0 (grey, YCbCr) or Adobe APP14 (RGB, CMYK, YCCK);
// the source's copy of the same marker is dropped exactly then, so the result never has two.
bool replacedByCompressor(const jpeg_compress_struct &comp, const jpeg_marker_struct *marker)
{
    if (marker->marker == JPEG_APP0 && comp.write_JFIF_header)
        return markerStartsWith(marker, "JFIF", 5);
    if (marker->marker == JPEG_APP0 + 14 && comp.write_Adobe_marker)
        return markerStartsWith(marker, "Adobe", 5);
    return false;
}

bool transcode(JpegJob &job, const QByteArray &jpeg, bool progressive)
{
    if (setjmp(job.err.jump))
        return false;

    j_decompress_ptr src = &job.decomp;
    j_compress_ptr dst = &job.comp;
    jpeg_create_decompress(src);
    job.decompCreated = true;
    jpeg_create_compress(dst);
    job.compCreated = true;
    job.watch(reinterpret_cast<j_common_ptr>(src));
    job.watch(reinterpret_cast<j_common_ptr>(dst));

    jpeg_mem_src(src, reinterpret_cast<const unsigned char *>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()));
    jpeg_save_markers(src, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m)
        jpeg_save_markers(src, JPEG_APP0 + m, 0xFFFF);
    if (jpeg_read_header(src, TRUE) != JPEG_HEADER_OK)
        return false;
    // The coefficient arrays of the whole image are held at once: the decoders' pixel limit
    // applies here too.
    const qint64 pixels = qint64(src->image_width) * qint64(src->image_height);
    if (pixels < 1 || pixels > ImageCodecs::kMaxPixels)
        return false;
    jvirt_barray_ptr *coefficients = jpeg_read_coefficients(src);

    jpeg_copy_critical_parameters(src, dst);
    useByteArrayDestination(dst, &job.dest, &job.out);
    dst->optimize_coding = TRUE;
    if (progressive)
        jpeg_simple_progression(dst);

    jpeg_write_coefficients(dst, coefficients);
    for (jpeg_saved_marker_ptr marker = src->marker_list; marker; marker = marker->next) {
        if (!replacedByCompressor(*dst, marker))
            jpeg_write_marker(dst, marker->marker, marker->data, marker->data_length);
    }
    jpeg_finish_compress(dst);
    jpeg_finish_decompress(src);
    return true;
}

} // namespace

QByteArray ImageCodecs::encodeJpegMozjpeg(const QImage &image, int quality)
{
    return encodeJpegMozjpeg(image, quality, CancelCheck());
}

QByteArray ImageCodecs::encodeJpegMozjpeg(const QImage &image, int quality, const CancelCheck &cancelled)
try {
    const EncoderInput input = encoderInput(image);
    if (input.pixels.isNull())
        return {};
    JpegJob job(cancelled);
    if (!compressImage(job, input, quality))
        return {};
    return job.out;
} catch (const std::exception &) {
    return {};
}

QByteArray ImageCodecs::optimizeJpegLossless(const QByteArray &jpeg, bool progressive)
{
    return optimizeJpegLossless(jpeg, progressive, CancelCheck());
}

QByteArray ImageCodecs::optimizeJpegLossless(const QByteArray &jpeg, bool progressive, const CancelCheck &cancelled)
try {
    if (jpeg.isEmpty())
        return {};
    JpegJob job(cancelled);
    if (!transcode(job, jpeg, progressive))
        return {};
    return job.out;
} catch (const std::exception &) {
    return {};
}

bool JpegEncode::rewriteKeepsEncoderOutput()
{
#ifdef TINDREL_HAVE_MOZJPEG_PARAMS
    return false;
#else
    return true;
#endif
}

QString ImageCodecs::jpegLibraryName()
{
    return QStringLiteral(TINDREL_JPEG_LIBRARY);
}
