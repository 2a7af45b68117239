/*
 * Checks the JPEG encoder and the lossless JPEG rewrite of ImageCodecs against independent
 * readers: a small marker walker, libjpeg's coefficient reader and the djpeg decoder. Source files
 * are written with libjpeg directly, in six colour-space setups, and carry EXIF, XMP, ICC and
 * comment markers. The rewrite must keep every DCT coefficient and those markers in order, while
 * writing each JFIF or APP14 header once. Further cases cover quality clamping and size order,
 * alpha, byte-identical rewrites of the encoder's own output, empty results on failure, a library
 * error after the output buffer grew, and frames above the pixel limit.
 */
#include "codecs/ImageCodecs.h"
#include "codecs/JpegEncode.h"
#include "Fixtures.h"

#include <QColorSpace>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

using namespace fixtures;

namespace {

// ---- Independent inspection of JPEG streams ------------------------------------------------

struct Segment
{
    int marker;
    QByteArray data; // payload without the length field
};

// The marker segments before the first scan.
QList<Segment> headerSegments(const QByteArray &jpeg)
{
    QList<Segment> out;
    // Position 2 skips the start-of-image marker, which carries no length.
    qsizetype pos = 2;
    // Stops at the end of the data, or where the byte at which a marker should begin is not 0xFF.
    while (pos + 4 <= jpeg.size() && uchar(jpeg[pos]) == 0xFF) {
        const int marker = uchar(jpeg[pos + 1]);
        // The big-endian length counts its own two bytes. A length of 16 at pos 2 gives a 14-byte
        // payload from offset 6, with the next marker at 20.
        const int length = (uchar(jpeg[pos + 2]) << 8) | uchar(jpeg[pos + 3]);
        out.append({marker, jpeg.mid(pos + 4, length - 2)});
        // The scan header is kept but ends the walk, since entropy-coded data without length
        // fields follows it.
        if (marker == 0xDA)
            break;
        pos += 2 + length;
    }
    return out;
}

int countSegments(const QList<Segment> &segments, int marker, const QByteArray &prefix)
{
    int n = 0;
    for (const Segment &s : segments)
        n += s.marker == marker && s.data.startsWith(prefix);
    return n;
}

const Segment *frameHeader(const QList<Segment> &segments)
{
    // Baseline, extended and progressive Huffman frame headers; the first one found is returned.
    for (const Segment &s : segments)
        if (s.marker >= 0xC0 && s.marker <= 0xC2)
            return &s;
    return nullptr;
}

// Decodes with djpeg, the command-line decoder, into a QImage.
QImage decodeWithDjpeg(const QByteArray &jpeg)
{
    QTemporaryDir dir;
    const QString in = dir.filePath("in.jpg"), out = dir.filePath("out.pnm");
    // A failed write or djpeg run gives a null image. The PNM is loaded into memory before the
    // temporary directory is removed.
    if (!writeFile(in, jpeg) || runTool("djpeg", {"-pnm", "-outfile", out, in}) != 0)
        return {};
    return QImage(out);
}

// Quantisation tables and every DCT coefficient, in component and block order.
struct Coefficients
{
    std::vector<int> values;
    bool ok = false;
};

// Values are the colour space, then for each component its sampling packed as h*16+v (2x2 gives
// 34), its 64 quantisation values, and all its blocks row by row. A single vector comparison
// therefore checks all of them.
Coefficients readCoefficients(const QByteArray &jpeg)
{
    Coefficients result;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.constData()), jpeg.size());
    // On a bad header, ok stays false and values stays empty.
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
        result.values.push_back(cinfo.jpeg_color_space);
        for (int ci = 0; ci < cinfo.num_components; ++ci) {
            const jpeg_component_info &comp = cinfo.comp_info[ci];
            result.values.push_back(comp.h_samp_factor * 16 + comp.v_samp_factor);
            for (int k = 0; k < DCTSIZE2; ++k)
                result.values.push_back(comp.quant_table->quantval[k]);
            for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
                // One block row at a time, read-only.
                JBLOCKARRAY blocks = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                                   arrays[ci], row, 1, FALSE);
                for (JDIMENSION col = 0; col < comp.width_in_blocks; ++col)
                    result.values.insert(result.values.end(), blocks[0][col], blocks[0][col] + DCTSIZE2);
            }
        }
        // Finishing and destroying release the coefficient arrays held by the library's memory
        // manager.
        jpeg_finish_decompress(&cinfo);
        result.ok = true;
    }
    jpeg_destroy_decompress(&cinfo);
    return result;
}

// ---- Source files written with libjpeg directly --------------------------------------------

struct Marker
{
    int code;
    QByteArray data;
};

QList<Marker> metadataMarkers()
{
    // Each payload starts with its usual identifier, so readers class them as EXIF, XMP, ICC and
    // comment. The ICC payload holds Qt's sRGB profile in a single chunk.
    QByteArray exif("Exif\0\0", 6);
    exif += QByteArray("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
    QByteArray xmp("http://ns.adobe.com/xap/1.0/\0", 29);
    xmp += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    QByteArray icc("ICC_PROFILE\0\x01\x01", 14);
    icc += QColorSpace(QColorSpace::SRgb).iccProfile();
    // This is the order the rewrite must keep: two APP1, one APP2, then one COM.
    return {{JPEG_APP0 + 1, exif}, {JPEG_APP0 + 1, xmp}, {JPEG_APP0 + 2, icc}, {JPEG_COM, "written by a test"}};
}

// The colour spaces stored in the source file. CMYK and YCCK take four input components built from
// the RGB pixels.
enum class Source { YCbCr, YCbCrWithAdobe, Gray, RGB, CMYK, YCCK };

QByteArray writeSourceJpeg(const QImage &image, Source kind, const QList<Marker> &markers)
{
    const bool cmykInput = kind == Source::CMYK || kind == Source::YCCK;
    const bool grayInput = kind == Source::Gray;
    const QImage rgb = image.convertToFormat(grayInput ? QImage::Format_Grayscale8 : QImage::Format_RGB888);

    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = rgb.width();
    cinfo.image_height = rgb.height();
    // in_color_space must be set before jpeg_set_defaults, which picks the stored colour space
    // from it; jpeg_set_colorspace then overrides that choice.
    cinfo.input_components = grayInput ? 1 : cmykInput ? 4 : 3;
    cinfo.in_color_space = grayInput ? JCS_GRAYSCALE : cmykInput ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    switch (kind) {
    case Source::RGB: jpeg_set_colorspace(&cinfo, JCS_RGB); break;
    case Source::CMYK: jpeg_set_colorspace(&cinfo, JCS_CMYK); break;
    case Source::YCCK: jpeg_set_colorspace(&cinfo, JCS_YCCK); break;
    // YCbCr otherwise gets only JFIF; this asks libjpeg for an APP14 marker as well.
    case Source::YCbCrWithAdobe: cinfo.write_Adobe_marker = TRUE; break;
    default: break;
    }
    // The TRUE argument keeps the quantisation values within 8 bits, as baseline requires.
    jpeg_set_quality(&cinfo, 85, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // Markers must be written after jpeg_start_compress and before the first scanline, so they
    // follow libjpeg's own JFIF or APP14 header.
    for (const Marker &m : markers)
        jpeg_write_marker(&cinfo, m.code, reinterpret_cast<const JOCTET *>(m.data.constData()), m.data.size());

    // A scratch row for four-component input. It is unused for grey and RGB, whose image rows are
    // passed as they are.
    std::vector<uchar> row(size_t(rgb.width()) * 4);
    while (cinfo.next_scanline < cinfo.image_height) {
        const uchar *src = rgb.constScanLine(int(cinfo.next_scanline));
        // libjpeg's row type is non-const, but the rows are only read.
        JSAMPROW line = const_cast<JSAMPROW>(src);
        if (cmykInput) {
            for (int x = 0; x < rgb.width(); ++x) {
                // C, M and Y are the inverted RGB values.
                row[4 * x + 0] = 255 - src[3 * x + 0];
                row[4 * x + 1] = 255 - src[3 * x + 1];
                row[4 * x + 2] = 255 - src[3 * x + 2];
                // K ramps from left to right: width 72 gives 0 at x 0 and 71*255/71 = 255 at x 71.
                // max(1, ...) keeps a width of 1 from dividing by zero.
                row[4 * x + 3] = uchar(x * 255 / std::max(1, rgb.width() - 1));
            }
            line = row.data();
        }
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The buffer was allocated through jpeg_mem_dest and is released with free once copied.
    QByteArray out(reinterpret_cast<const char *>(buffer), qsizetype(size));
    free(buffer);
    return out;
}

// A greyscale progressive file whose AC scans all keep a point transform of 2 and are never
// refined: its first AC coefficient is 4000, more than a baseline Huffman code can carry
// (10 bits). Several large APP11 markers come before the scans.
QByteArray writeCoefficientOverflowJpeg(int appMarkers, int appMarkerSize)
{
    // A 64 by 64 grey baseline file supplies the coefficients.
    const QByteArray plain = writeSourceJpeg(makeTestImage(64, 64), Source::Gray, {});

    jpeg_decompress_struct src;
    jpeg_compress_struct dst;
    jpeg_error_mgr srcErr, dstErr;
    src.err = jpeg_std_error(&srcErr);
    dst.err = jpeg_std_error(&dstErr);
    jpeg_create_decompress(&src);
    jpeg_create_compress(&dst);
    jpeg_mem_src(&src, reinterpret_cast<const unsigned char *>(plain.constData()), plain.size());
    jpeg_read_header(&src, TRUE);
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&src);
    // Writable access (TRUE) keeps the change to the first block's first AC coefficient in the
    // array that is written below.
    JBLOCKARRAY block = src.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&src), arrays[0], 0, 1, TRUE);
    block[0][0][1] = 4000;

    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    // Copies size, components and quantisation tables from the source; this must come before the
    // destination and the scan script are set.
    jpeg_copy_critical_parameters(&src, &dst);
    jpeg_mem_dest(&dst, &buffer, &size);
    // A DC scan, then one AC scan of coefficients 1 to 63 with Al 2. 4000 >> 2 = 1000 fits in 10
    // bits, and no later scan sends the dropped low bits.
    static const jpeg_scan_info scans[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 2}};
    dst.scan_info = scans;
    dst.num_scans = 2;
    // The Huffman tables are built from this image's own statistics.
    dst.optimize_coding = TRUE;
    jpeg_write_coefficients(&dst, arrays);
    const QByteArray payload(appMarkerSize, 'x');
    // Markers written between jpeg_write_coefficients and jpeg_finish_compress land before the
    // scans.
    for (int i = 0; i < appMarkers; ++i)
        jpeg_write_marker(&dst, JPEG_APP0 + 11, reinterpret_cast<const JOCTET *>(payload.constData()), payload.size());
    jpeg_finish_compress(&dst);
    jpeg_finish_decompress(&src);
    jpeg_destroy_compress(&dst);
    jpeg_destroy_decompress(&src);
    QByteArray out(reinterpret_cast<const char *>(buffer), qsizetype(size));
    free(buffer);
    return out;
}

} // namespace

// ---- encodeJpegMozjpeg -----------------------------------------------------------------------

TEST(JpegEncode, ProgressiveWith420SamplingReadByDjpeg)
{
    const QImage image = makeTestImage(96, 64);
    const QByteArray jpeg = ImageCodecs::encodeJpegMozjpeg(image, 90);
    ASSERT_FALSE(jpeg.isEmpty());

    const QList<Segment> segments = headerSegments(jpeg);
    const Segment *sof = frameHeader(segments);
    ASSERT_NE(sof, nullptr);
    EXPECT_EQ(sof->marker, 0xC2) << "not progressive";
    // Precision, height, width and component count take 6 bytes, then 3 bytes per component: id,
    // sampling and table.
    ASSERT_EQ(sof->data.size(), 6 + 3 * 3);
    EXPECT_EQ(uchar(sof->data[5]), 3);
    // 0x22 for luma and 0x11 for both chroma components means 4:2:0.
    EXPECT_EQ(uchar(sof->data[7]), 0x22) << "luma not 2x2";
    EXPECT_EQ(uchar(sof->data[10]), 0x11);
    EXPECT_EQ(uchar(sof->data[13]), 0x11);
    EXPECT_EQ(countSegments(segments, 0xE0, QByteArray("JFIF\0", 5)), 1);

    const QImage decoded = decodeWithDjpeg(jpeg);
    ASSERT_EQ(decoded.size(), image.size());
    // A maximum channel difference of 48 against djpeg's output allows for lossy encoding.
    EXPECT_LE(maxChannelDifference(decoded, image), 48);
}

TEST(JpegEncode, QualityIsClampedByTheLibraryAndOrdersSizes)
{
    const QImage image = makeTestImage(64, 48, false, 7);
    // Out-of-range qualities yield the same bytes as the nearest limit: 0 acts as 1, and 150 acts
    // as 100.
    EXPECT_EQ(ImageCodecs::encodeJpegMozjpeg(image, 0), ImageCodecs::encodeJpegMozjpeg(image, 1));
    EXPECT_EQ(ImageCodecs::encodeJpegMozjpeg(image, 150), ImageCodecs::encodeJpegMozjpeg(image, 100));
    const qsizetype low = ImageCodecs::encodeJpegMozjpeg(image, 30).size();
    const qsizetype mid = ImageCodecs::encodeJpegMozjpeg(image, 60).size();
    const qsizetype high = ImageCodecs::encodeJpegMozjpeg(image, 90).size();
    // On this noisy picture, the size must grow strictly from quality 30 to 60 to 90.
    EXPECT_LT(low, mid);
    EXPECT_LT(mid, high);
}

TEST(JpegEncode, AlphaIsDropped)
{
    const QImage image = makeTestImage(40, 30, true, 3, QImage::Format_ARGB32);
    const QByteArray jpeg = ImageCodecs::encodeJpegMozjpeg(image, 95);
    const QImage decoded = decodeWithDjpeg(jpeg);
    ASSERT_EQ(decoded.size(), image.size());
    EXPECT_FALSE(decoded.hasAlphaChannel());
    // Compared with the same picture converted to RGB888, within 40 per channel.
    EXPECT_LE(maxChannelDifference(decoded, image.convertToFormat(QImage::Format_RGB888)), 40);
}

// The engine skips the lossless rewrite of the encoder's own output where this build says the
// rewrite gives it back unchanged: over pictures, sizes, pixel formats and qualities, it must.
TEST(JpegEncode, RewriteOfTheEncodersOutputGivesTheSameBytes)
{
    // When the library picks its scan script from the pixels, a rewrite may differ, so the test is
    // skipped.
    if (!JpegEncode::rewriteKeepsEncoderOutput())
        GTEST_SKIP() << "this JPEG library chooses its scans from the pixels; the rewrite runs";
    const struct
    {
        const char *label;
        QImage image;
    } pictures[] = {
        {"photo-like 640x480", makePhotoLikeImage(640, 480, 3)},
        {"screenshot-like 517x333", makeScreenshotLikeImage(517, 333, 4)},
        {"flat with alpha 130x97", makeFlatImage(130, 97, true)},
        {"noisy gradient 1x1", makeTestImage(1, 1)},
        {"noisy gradient 9x2000", makeTestImage(9, 2000, false, 5)},
        {"grey 301x203", makePhotoLikeImage(301, 203, 6).convertToFormat(QImage::Format_Grayscale8)},
        {"RGB32 257x129", makeTestImage(257, 129, false, 8, QImage::Format_RGB32)},
    };
    for (const auto &picture : pictures) {
        // 7 pictures times 6 qualities give 42 encodes, including a 1 by 1 picture, a tall 9 by
        // 2000 picture, and grey and RGB32 input.
        for (const int quality : {1, 30, 75, 80, 95, 100}) {
            SCOPED_TRACE(std::string(picture.label) + " q" + std::to_string(quality));
            const QByteArray encoded = ImageCodecs::encodeJpegMozjpeg(picture.image, quality);
            ASSERT_FALSE(encoded.isEmpty());
            // Rewritten as progressive; the bytes must be identical, not only the pixels.
            EXPECT_TRUE(ImageCodecs::optimizeJpegLossless(encoded, true) == encoded);
        }
    }
}

TEST(JpegEncode, FailuresGiveEmptyArrays)
{
    // A null image gives an empty array.
    EXPECT_TRUE(ImageCodecs::encodeJpegMozjpeg(QImage(), 80).isEmpty());
    // Wider than JPEG allows: the library fails after the destination was set up.
    EXPECT_TRUE(ImageCodecs::encodeJpegMozjpeg(QImage(70000, 1, QImage::Format_RGB888), 80).isEmpty());

    // The first 20 bytes of a good stream serve as a truncated input below.
    const QByteArray good = ImageCodecs::encodeJpegMozjpeg(makeTestImage(32, 32), 80);
    for (const QByteArray &bad : {QByteArray(), QByteArray("not a jpeg at all"), good.left(20)})
        EXPECT_TRUE(ImageCodecs::optimizeJpegLossless(bad, true).isEmpty());
}

// ---- optimizeJpegLossless --------------------------------------------------------------------

struct RewriteCase
{
    const char *name;
    Source source;
    int jfif;  // JFIF APP0 markers expected in the result
    int adobe; // Adobe APP14 markers expected in the result
};

// Lets GoogleTest print each parameter by its name.
void PrintTo(const RewriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class JpegRewrite : public ::testing::TestWithParam<RewriteCase>
{
};

TEST_P(JpegRewrite, KeepsCoefficientsAndMarkersWithoutDuplicateHeaders)
{
    const RewriteCase &c = GetParam();
    const QList<Marker> markers = metadataMarkers();
    // A 72 by 40 picture carrying the four metadata markers.
    const QByteArray source = writeSourceJpeg(makeTestImage(72, 40, false, 5), c.source, markers);
    const Coefficients sourceCoefficients = readCoefficients(source);
    ASSERT_TRUE(sourceCoefficients.ok);

    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        // Each source is rewritten both as baseline and as progressive.
        const QByteArray rewritten = ImageCodecs::optimizeJpegLossless(source, progressive);
        ASSERT_FALSE(rewritten.isEmpty());

        const Coefficients coefficients = readCoefficients(rewritten);
        ASSERT_TRUE(coefficients.ok);
        // The vectors include colour space, sampling and quantisation, so only the entropy coding
        // may change.
        EXPECT_TRUE(coefficients.values == sourceCoefficients.values) << "DCT coefficients changed";

        const QList<Segment> segments = headerSegments(rewritten);
        const Segment *sof = frameHeader(segments);
        ASSERT_NE(sof, nullptr);
        // The frame header is 0xC2 exactly when progressive output was asked for.
        EXPECT_EQ(sof->marker == 0xC2, progressive);
        // Each header is written once: JFIF for YCbCr and grey, and APP14 for RGB, CMYK, YCCK and
        // the YCbCr source that asked for it.
        EXPECT_EQ(countSegments(segments, 0xE0, QByteArray("JFIF\0", 5)), c.jfif);
        EXPECT_EQ(countSegments(segments, 0xEE, "Adobe"), c.adobe);

        QList<Segment> kept;
        // APP1 to APP13 and COM are the copied markers. APP0 and APP14 are left out, since the
        // counts above cover them.
        for (const Segment &s : segments)
            if (s.marker == 0xFE || (s.marker >= 0xE1 && s.marker <= 0xED))
                kept.append(s);
        // The copied markers must match in count, codes and payloads, in the source order.
        ASSERT_EQ(kept.size(), markers.size());
        for (int i = 0; i < markers.size(); ++i) {
            EXPECT_EQ(kept[i].marker, markers[i].code) << i;
            EXPECT_EQ(kept[i].data, markers[i].data) << i;
        }

        // CMYK and YCCK are not decoded through djpeg; for the other sources, the decoded pixels
        // must match exactly.
        if (c.source != Source::CMYK && c.source != Source::YCCK) {
            const QImage before = decodeWithDjpeg(source);
            const QImage after = decodeWithDjpeg(rewritten);
            ASSERT_FALSE(before.isNull());
            EXPECT_EQ(after, before) << "pixels changed";
        }
    }
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(ColourSpaces, JpegRewrite,
                         ::testing::Values(RewriteCase{"YCbCr", Source::YCbCr, 1, 0},
                                           RewriteCase{"YCbCrWithAdobe", Source::YCbCrWithAdobe, 1, 1},
                                           RewriteCase{"Gray", Source::Gray, 1, 0},
                                           RewriteCase{"RGB", Source::RGB, 0, 1},
                                           RewriteCase{"CMYK", Source::CMYK, 0, 1},
                                           RewriteCase{"YCCK", Source::YCCK, 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JpegRewrite, LibraryErrorAfterTheOutputGrewIsAnEmptyResult)
{
    // Three 60 KB markers are written before the baseline Huffman pass refuses the
    // oversized coefficient, so the output buffer has been grown and moved by then.
    const QByteArray source = writeCoefficientOverflowJpeg(3, 60000);
    // The source itself must be readable, so the empty result below comes from the rewrite.
    ASSERT_TRUE(readCoefficients(source).ok);
    // A baseline rewrite cannot code 4000 and must give an empty array.
    EXPECT_TRUE(ImageCodecs::optimizeJpegLossless(source, false).isEmpty());

    // Progressive scans carry the coefficient through their point transform.
    const QByteArray progressive = ImageCodecs::optimizeJpegLossless(source, true);
    // A progressive rewrite succeeds and keeps the same coefficients.
    ASSERT_FALSE(progressive.isEmpty());
    EXPECT_TRUE(readCoefficients(progressive).values == readCoefficients(source).values);
}

// The rewrite holds every coefficient of the image at once: a frame above the decoders' pixel
// limit is refused before anything is allocated, while one at the limit's scale of a real file
// is rewritten.
TEST(JpegRewrite, FrameAboveThePixelLimitIsRefused)
{
    // A real 32 by 24 file must be accepted first, so that the refusal below comes from the new
    // size alone.
    const QByteArray jpeg = ImageCodecs::encodeJpegMozjpeg(fixtures::makeTestImage(32, 24), 80);
    ASSERT_FALSE(ImageCodecs::optimizeJpegLossless(jpeg, false).isEmpty());
    // The encoder writes progressive frames, so the frame header starts with FF C2.
    const qsizetype sof = jpeg.indexOf("\xFF\xC2");
    ASSERT_GE(sof, 0);
    QByteArray huge = jpeg;
    for (const int at : {5, 7}) { // height, width: 60000 x 60000
        huge[sof + at] = char(0xEA);
        huge[sof + at + 1] = char(0x60);
    }
    // The oversized frame is refused in both baseline and progressive mode.
    EXPECT_TRUE(ImageCodecs::optimizeJpegLossless(huge, false).isEmpty());
    EXPECT_TRUE(ImageCodecs::optimizeJpegLossless(huge, true).isEmpty());
}
