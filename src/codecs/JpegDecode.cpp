#include "codecs/JpegDecode.h"

#include "codecs/ImageCodecs.h"
#include "codecs/JpegErrorManager.h"

#include <jerror.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Everything that crosses the setjmp lives here, outside the function's registers.
struct JpegDecodeState
{
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    QImage image;
    bool hitEnd = false;      // the data ran out; libjpeg went on as if an end marker followed
    bool dataMissing = false; // a scan needed data its segment did not hold
};

// libjpeg reports data that ends early as warnings and pads the rest of the image with grey.
// Running out where only the end-of-image marker is missing is harmless. A scan that needs data
// past a marker (djpeg's "premature end of data segment"), whether the data ran out or a marker
// such as the end of the image came too soon, is a half picture: a failure. Other warnings stay
// silent.
void noteWarning(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    auto *state = static_cast<JpegDecodeState *>(cinfo->client_data);
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
        state->hitEnd = true;
        break;
    case JWRN_HIT_MARKER:
        state->dataMissing = true;
        break;
    case JWRN_MUST_RESYNC:
        if (state->hitEnd)
            state->dataMissing = true;
        break;
    default:
        break;
    }
}

// After all input of a progressive file: every coefficient of every component was sent down
// to its last bit.
bool allCoefficientsComplete(const jpeg_decompress_struct &cinfo)
{
    if (!cinfo.coef_bits)
        return false;
    for (int c = 0; c < cinfo.num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (cinfo.coef_bits[c][k] != 0)
                return false;
    return true;
}

// Component indices of the scan the decoder stands at, as bits.
unsigned componentsOfScan(const jpeg_decompress_struct &cinfo)
{
    unsigned bits = 0;
    for (int i = 0; i < cinfo.comps_in_scan; ++i)
        bits |= 1u << unsigned(cinfo.cur_comp_info[i]->component_index);
    return bits;
}

// The scale n/8 of a decode of `source` towards `target`: the smallest that still covers it.
int scaleEighths(const QSize &source, const QSize &target)
{
    if (source.width() <= 0 || source.height() <= 0)
        return 8;
    double s = 0.0;
    if (target.width() > 0)
        s = double(target.width()) / double(source.width());
    if (target.height() > 0)
        s = std::max(double(target.height()) / double(source.height()), s);
    if (s <= 0.0 || s >= 1.0)
        return 8;
    return std::clamp(int(std::ceil(s * 8.0)), 1, 8);
}

} // namespace

QSize JpegDecode::outputSize(const QSize &source, const QSize &target)
{
    // As jpeg_calc_output_dimensions rounds: up.
    const int eighths = scaleEighths(source, target);
    return QSize(int((qint64(source.width()) * eighths + 7) / 8), int((qint64(source.height()) * eighths + 7) / 8));
}

bool JpegDecode::readLayout(const QByteArray &bytes, Layout *layout)
{
    if (bytes.size() < 4)
        return false;
    JpegDecodeState state;
    state.cinfo.err = installJpegErrorManager(state.err);
    state.cinfo.client_data = &state;
    if (setjmp(state.err.jump)) {
        jpeg_destroy_decompress(&state.cinfo);
        return false;
    }
    jpeg_create_decompress(&state.cinfo);
    jpeg_mem_src(&state.cinfo, reinterpret_cast<const unsigned char *>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&state.cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&state.cinfo);
        return false;
    }
    const jpeg_decompress_struct &cinfo = state.cinfo;
    layout->size = QSize(int(std::min<JDIMENSION>(cinfo.image_width, INT_MAX)),
                         int(std::min<JDIMENSION>(cinfo.image_height, INT_MAX)));
    layout->format = cinfo.jpeg_color_space == JCS_GRAYSCALE                                  ? QImage::Format_Grayscale8
                     : cinfo.jpeg_color_space == JCS_RGB || cinfo.jpeg_color_space == JCS_YCbCr ? QImage::Format_RGBA8888
                                                                                                  : QImage::Format_Invalid;
    layout->coefficientBytes = 0;
    // As decode reads such files: every block of every component held at once, each component's
    // rows and columns rounded up to its sampling factors.
    if (cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components) {
        for (int c = 0; c < cinfo.num_components; ++c) {
            const jpeg_component_info &component = cinfo.comp_info[c];
            const auto roundUp = [](qint64 n, qint64 step) { return step > 0 ? (n + step - 1) / step * step : n; };
            layout->coefficientBytes += roundUp(component.width_in_blocks, component.h_samp_factor)
                                        * roundUp(component.height_in_blocks, component.v_samp_factor)
                                        * qint64(sizeof(JBLOCK));
        }
    }
    jpeg_destroy_decompress(&state.cinfo);
    return true;
}

QImage ImageCodecs::readJpegScaled(const QByteArray &bytes, const QSize &target, QSize *sourceSize)
try {
    JpegDecode::Outcome outcome;
    return JpegDecode::decode(bytes, target, sourceSize, &outcome);
} catch (const std::exception &) {
    return QImage();
}

QImage JpegDecode::decode(const QByteArray &bytes, const QSize &target, QSize *sourceSize, Outcome *outcome)
{
    *outcome = Outcome::Failed;
    if (bytes.size() < 4)
        return QImage();

    JpegDecodeState state;
    state.cinfo.err = installJpegErrorManager(state.err);
    state.err.pub.emit_message = noteWarning;
    state.cinfo.client_data = &state;
    if (setjmp(state.err.jump)) {
        jpeg_destroy_decompress(&state.cinfo);
        return QImage();
    }

    jpeg_create_decompress(&state.cinfo);
    jpeg_mem_src(&state.cinfo, reinterpret_cast<const unsigned char *>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&state.cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&state.cinfo);
        return QImage();
    }

    const qint64 width = state.cinfo.image_width;
    const qint64 height = state.cinfo.image_height;
    const qint64 pixels = width * height;
    if (pixels < 1 || pixels > ImageCodecs::kMaxPixels) {
        jpeg_destroy_decompress(&state.cinfo);
        return QImage();
    }
    if (sourceSize)
        *sourceSize = QSize(int(width), int(height));

    if (const int eighths = scaleEighths(QSize(int(width), int(height)), target); eighths < 8) {
        state.cinfo.scale_num = eighths;
        state.cinfo.scale_denom = 8;
        jpeg_calc_output_dimensions(&state.cinfo);
    }

    QImage::Format format;
    switch (state.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        state.cinfo.out_color_space = JCS_GRAYSCALE;
        format = QImage::Format_Grayscale8;
        break;
    case JCS_RGB:
    case JCS_YCbCr:
        state.cinfo.out_color_space = JCS_EXT_RGBA;
        format = QImage::Format_RGBA8888;
        break;
    default:
        // CMYK, YCCK and unknown spaces are left to Qt's reader.
        jpeg_destroy_decompress(&state.cinfo);
        return QImage();
    }

    // Files of several scans (progressive, or one scan per component) are read whole before
    // any row comes out; buffered-image mode lets the decoder see which scans were there.
    const bool multiScan = state.cinfo.progressive_mode || state.cinfo.comps_in_scan < state.cinfo.num_components;
    state.cinfo.buffered_image = multiScan ? TRUE : FALSE;
    jpeg_start_decompress(&state.cinfo);
    if (multiScan) {
        unsigned scanned = componentsOfScan(state.cinfo);
        for (;;) {
            const int status = jpeg_consume_input(&state.cinfo);
            // A scan short of its data fails the file whatever follows; the decoder would go on
            // to zero every coefficient row it did not get, touching the whole image's arrays.
            if (state.dataMissing)
                break;
            if (status == JPEG_REACHED_SOS)
                scanned |= componentsOfScan(state.cinfo);
            else if (status == JPEG_REACHED_EOI || status == JPEG_SUSPENDED)
                break;
        }
        const unsigned everyComponent = (1u << unsigned(state.cinfo.num_components)) - 1u;
        const bool complete = state.cinfo.progressive_mode ? allCoefficientsComplete(state.cinfo)
                                                          : scanned == everyComponent;
        if (state.dataMissing || (state.hitEnd && !complete)) {
            jpeg_destroy_decompress(&state.cinfo);
            *outcome = Outcome::Truncated;
            return QImage();
        }
        jpeg_start_output(&state.cinfo, state.cinfo.input_scan_number);
    }
    state.image = QImage(int(state.cinfo.output_width), int(state.cinfo.output_height), format);
    if (state.image.isNull()) {
        jpeg_destroy_decompress(&state.cinfo);
        return QImage();
    }
    while (state.cinfo.output_scanline < state.cinfo.output_height) {
        JSAMPROW row = state.image.scanLine(int(state.cinfo.output_scanline));
        jpeg_read_scanlines(&state.cinfo, &row, 1);
        if (state.dataMissing) {
            jpeg_destroy_decompress(&state.cinfo);
            *outcome = Outcome::Truncated;
            return QImage();
        }
    }
    if (multiScan)
        jpeg_finish_output(&state.cinfo);
    jpeg_finish_decompress(&state.cinfo);
    jpeg_destroy_decompress(&state.cinfo);
    *outcome = Outcome::Decoded;
    return state.image;
}
