/*
 * Builds multi-picture files for tests of readers of animations, collections and pages, either
 * byte by byte or through the libwebp and libavif encoders. The APNG path encodes each frame with
 * Qt, pulls out its IHDR and IDAT data with pngParts, and rewraps them as animation chunks through
 * pngChunk and frameControl. The GIF and TIFF paths write every header, palette and directory
 * themselves with the little-endian writers. WebP and AVIF hand RGBA pixels to each library's
 * encoder. WebP, APNG and GIF take the canvas size from the first frame, and every builder returns
 * an empty array on the first failure.
 */
#include "PictureFixtures.h"
#include "Fixtures.h"
#include "HeifFixtures.h"

#include <QtEndian>

#include <avif/avif.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

namespace fixtures {

namespace {

void putBe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

void putLe16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void putLe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// A chunk is the 4-byte big-endian length of the data alone, then the type, the data, and a CRC
// over type and data; an empty IEND therefore takes 12 bytes.
QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray body = QByteArray(type, 4) + data;
    QByteArray chunk;
    putBe32(chunk, quint32(data.size()));
    chunk += body;
    putBe32(chunk, pngCrc(body));
    return chunk;
}

// The IHDR payload and the concatenated IDAT data of a PNG.
bool pngParts(const QByteArray &png, QByteArray *ihdr, QByteArray *idat)
{
    // Skips the 8-byte signature; each pass needs room for a chunk's 12 bytes of length, type and
    // CRC around its data. Several IDAT chunks are joined in order, so ihdr and idat must be empty
    // on entry.
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = qsizetype(qFromBigEndian<quint32>(png.constData() + at));
        const QByteArray type = png.mid(at + 4, 4);
        if (type == "IHDR")
            *ihdr = png.mid(at + 8, length);
        else if (type == "IDAT")
            *idat += png.mid(at + 8, length);
        at += 12 + length;
    }
    // False when either part is missing, so the caller gives up rather than writing a frame
    // without data.
    return !ihdr->isEmpty() && !idat->isEmpty();
}

// The 26-byte fcTL payload: the sequence number, the whole canvas as the frame region at offset
// 0,0, then the delay and the disposal and blending bytes.
QByteArray frameControl(quint32 sequence, const QSize &size)
{
    QByteArray fc;
    putBe32(fc, sequence);
    putBe32(fc, quint32(size.width()));
    putBe32(fc, quint32(size.height()));
    putBe32(fc, 0); // x offset
    putBe32(fc, 0); // y offset
    fc.append("\x00\x01\x00\x0a", 4); // delay 1/10 s
    fc.append("\x00\x00", 2);         // no disposal, source blending
    return fc;
}

} // namespace

// Seeds step by 17 from 100 (100, 117, 134 for three frames), one per frame; RGBA8888 is the
// format the encoders below take.
QList<QImage> distinctFrames(int count, int width, int height)
{
    QList<QImage> frames;
    for (int i = 0; i < count; ++i)
        frames << makeTestImage(width, height, false, quint32(100 + 17 * i)).convertToFormat(QImage::Format_RGBA8888);
    return frames;
}

QByteArray animatedWebp(const QList<QImage> &frames)
{
    if (frames.isEmpty())
        return {};
    const QSize size = frames.first().size();
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options))
        return {};
    // The unique_ptr frees the encoder on every early return as well as at the end.
    std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder *)> encoder(
        WebPAnimEncoderNew(size.width(), size.height(), &options), WebPAnimEncoderDelete);
    WebPConfig config;
    if (!encoder || !WebPConfigInit(&config))
        return {};
    config.quality = 80;
    int timestamp = 0;
    for (const QImage &frame : frames) {
        const QImage rgba = frame.convertToFormat(QImage::Format_RGBA8888);
        WebPPicture picture;
        if (!WebPPictureInit(&picture))
            return {};
        // Asks for an ARGB picture, into which WebPPictureImportRGBA copies the RGBA rows.
        picture.use_argb = 1;
        picture.width = rgba.width();
        picture.height = rgba.height();
        // The picture is freed whether the import or the add failed, since either may have
        // allocated in it; the encoder is done with it once Add returns.
        const bool ok = WebPPictureImportRGBA(&picture, rgba.constBits(), int(rgba.bytesPerLine()))
                        && WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
        WebPPictureFree(&picture);
        if (!ok)
            return {};
        // Frames start 100 ms apart: 0, 100 and 200 for three frames.
        timestamp += 100;
    }
    WebPData data;
    WebPDataInit(&data);
    // A last null frame at the running timestamp marks where the final frame ends, giving it 100
    // ms too; Assemble then writes the whole file into data, which is copied out and released.
    if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr)
        || !WebPAnimEncoderAssemble(encoder.get(), &data))
        return {};
    const QByteArray out(reinterpret_cast<const char *>(data.bytes), qsizetype(data.size));
    WebPDataClear(&data);
    return out;
}

QByteArray animatedPng(const QList<QImage> &frames)
{
    if (frames.isEmpty())
        return {};
    const QSize size = frames.first().size();
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    quint32 sequence = 0;
    for (int i = 0; i < frames.size(); ++i) {
        QByteArray ihdr, idat;
        // Every frame goes through the same conversion and Qt's PNG writer; only its compressed
        // data is kept, while the first frame's IHDR alone describes them all.
        if (!pngParts(qtEncoded(frames.at(i).convertToFormat(QImage::Format_RGBA8888), "png"), &ihdr, &idat))
            return {};
        // The first frame's data stays in IDAT, so it is both the default image and frame 0; acTL
        // must come before the first IDAT and counts every frame.
        if (i == 0) {
            png += pngChunk("IHDR", ihdr);
            QByteArray control;
            putBe32(control, quint32(frames.size()));
            putBe32(control, 0); // loop for ever
            png += pngChunk("acTL", control);
            png += pngChunk("fcTL", frameControl(sequence++, size));
            png += pngChunk("IDAT", idat);
        } else {
            // fcTL and fdAT share one sequence counter: after fcTL 0 of the first frame, frame 1
            // gets fcTL 1 and fdAT 2, frame 2 gets fcTL 3 and fdAT 4. An fdAT payload is its
            // sequence number followed by the IDAT data.
            png += pngChunk("fcTL", frameControl(sequence++, size));
            QByteArray data;
            putBe32(data, sequence++);
            png += pngChunk("fdAT", data + idat);
        }
    }
    png += pngChunk("IEND", QByteArray());
    return png;
}

QByteArray animatedGif(const QList<QImage> &frames)
{
    if (frames.isEmpty())
        return {};
    const QSize size = frames.first().size();
    // The logical screen size comes from the first frame, and every image descriptor below repeats
    // it.
    QByteArray gif("GIF89a");
    putLe16(gif, quint16(size.width()));
    putLe16(gif, quint16(size.height()));
    gif.append(char(0xF6)); // a global table of 128 colours, 8 bits per primary
    gif.append('\0');       // background colour
    gif.append('\0');       // no aspect ratio
    // A 5 x 5 x 5 colour cube, padded to 128 entries.
    for (int i = 0; i < 128; ++i) {
        // Entries 125 to 127 repeat entry 124. An index c splits as c / 25 red, c / 5 % 5 green
        // and c % 5 blue, each of five levels scaled to 0..255: index 7 gives 0, 63, 127 and index
        // 124 gives 255, 255, 255.
        const int c = std::min(i, 124);
        gif.append(char(c / 25 * 255 / 4)).append(char(c / 5 % 5 * 255 / 4)).append(char(c % 5 * 255 / 4));
    }
    gif.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19); // loop for ever
    for (const QImage &frame : frames) {
        const QImage rgb = frame.convertToFormat(QImage::Format_RGB888);
        gif.append("\x21\xF9\x04\x00\x0a\x00\x00\x00", 8); // 1/10 s, no transparency
        // Image descriptor: position 0,0, the full canvas size, then a zero flags byte.
        gif.append(',');
        putLe16(gif, 0);
        putLe16(gif, 0);
        putLe16(gif, quint16(size.width()));
        putLe16(gif, quint16(size.height()));
        gif.append('\0');
        // LZW with a minimum code size of 7: codes are 8 bits wide, and a clear code after every
        // 126 pixels keeps the table from growing past them, so each code is one byte.
        gif.append('\x07');
        QByteArray codes;
        int run = 0;
        for (int y = 0; y < rgb.height(); ++y) {
            const uchar *line = rgb.constScanLine(y);
            for (int x = 0; x < rgb.width(); ++x) {
                if (run == 0)
                    codes.append(char(0x80)); // clear
                // Each channel rounds to the nearest of five levels: 200 gives (800 + 127) / 255 =
                // 3, so the index r * 25 + g * 5 + b stays within 0..124, below the clear code.
                const int r = (line[3 * x] * 4 + 127) / 255, g = (line[3 * x + 1] * 4 + 127) / 255,
                          b = (line[3 * x + 2] * 4 + 127) / 255;
                codes.append(char(r * 25 + g * 5 + b));
                // run counts pixels since the last clear and wraps at 126, so the next pixel is
                // preceded by another clear.
                run = (run + 1) % 126;
            }
        }
        codes.append(char(0x81)); // end of information
        // The code bytes go out in sub-blocks of at most 255 bytes, each led by its length; the
        // zero byte after them ends the frame's image data.
        for (qsizetype at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            gif.append(char(block.size()));
            gif += block;
        }
        gif.append('\0');
    }
    gif.append(';');
    return gif;
}

QByteArray multiPageTiff(const QList<QImage> &pages)
{
    if (pages.isEmpty())
        return {};
    // Little-endian header; bytes 4 to 7 will hold the offset of the first directory.
    QByteArray tiff("II*\0", 4);
    putLe32(tiff, 0); // first IFD, filled in below
    // previousLink is where the offset of the next directory goes: first the header's field, then
    // each directory's last four bytes, so pages chain in order and the last link stays 0.
    qsizetype previousLink = 4;
    for (const QImage &page : pages) {
        const QImage rgb = page.convertToFormat(QImage::Format_RGB888);
        const quint32 dataAt = quint32(tiff.size());
        // Pixel data comes first, as one strip of tightly packed RGB rows: a 4 x 2 page takes 24
        // bytes.
        for (int y = 0; y < rgb.height(); ++y)
            tiff.append(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
        const quint32 dataBytes = quint32(tiff.size()) - dataAt;
        // Three two-byte sample sizes exceed an entry's four-byte value field, so they are written
        // out of line here and the 258 entry holds their offset.
        const quint32 bitsAt = quint32(tiff.size());
        putLe16(tiff, 8);
        putLe16(tiff, 8);
        putLe16(tiff, 8);
        // The directory must start on an even offset, so one pad byte follows odd-sized data.
        if (tiff.size() % 2)
            tiff.append('\0');
        const quint32 ifdAt = quint32(tiff.size());
        // Patches the pending link now that this directory's offset is known.
        qToLittleEndian(ifdAt, tiff.data() + previousLink);
        struct Entry
        {
            quint16 tag, type;
            quint32 count, value;
        };
        // Tags stay in ascending order; the entries give the width, the height, the sample-size
        // offset, the strip offset and byte count, and one strip spanning all rows.
        const Entry entries[] = {
            {256, 4, 1, quint32(rgb.width())}, {257, 4, 1, quint32(rgb.height())}, {258, 3, 3, bitsAt},
            {259, 3, 1, 1},                    {262, 3, 1, 2},                     {273, 4, 1, dataAt},
            {277, 3, 1, 3},                    {278, 4, 1, quint32(rgb.height())}, {279, 4, 1, dataBytes},
            {284, 3, 1, 1},
        };
        putLe16(tiff, quint16(std::size(entries)));
        for (const Entry &e : entries) {
            putLe16(tiff, e.tag);
            putLe16(tiff, e.type);
            putLe32(tiff, e.count);
            putLe32(tiff, e.value); // a SHORT value sits in the low bytes, as little-endian puts it first
        }
        previousLink = tiff.size();
        putLe32(tiff, 0); // next IFD
    }
    return tiff;
}

QByteArray avifSequence(const QList<QImage> &frames, const QByteArray &exif)
{
    if (frames.isEmpty())
        return {};
    std::unique_ptr<avifEncoder, void (*)(avifEncoder *)> encoder(avifEncoderCreate(), avifEncoderDestroy);
    if (!encoder)
        return {};
    encoder->speed = AVIF_SPEED_FASTEST;
    encoder->maxThreads = 1;
    encoder->minQuantizer = 20;
    encoder->maxQuantizer = 30;
    // Each frame is added with a duration of one timescale unit; adding several images makes
    // libavif write a sequence.
    for (int i = 0; i < frames.size(); ++i) {
        const QImage rgba = frames.at(i).convertToFormat(QImage::Format_RGBA8888);
        std::unique_ptr<avifImage, void (*)(avifImage *)> image(
            avifImageCreate(uint32_t(rgba.width()), uint32_t(rgba.height()), 8, AVIF_PIXEL_FORMAT_YUV420),
            avifImageDestroy);
        if (!image)
            return {};
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image.get());
        rgb.format = AVIF_RGB_FORMAT_RGBA;
        // The RGB view points into rgba's buffer, which lives until the conversion into the
        // image's YUV planes is done.
        rgb.pixels = const_cast<uint8_t *>(rgba.constBits());
        rgb.rowBytes = uint32_t(rgba.bytesPerLine());
        if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK)
            return {};
        if (i == 0 && !exif.isEmpty())
            avifImageSetMetadataExif(image.get(), reinterpret_cast<const uint8_t *>(exif.constData()), size_t(exif.size()));
        if (avifEncoderAddImage(encoder.get(), image.get(), 1, AVIF_ADD_IMAGE_FLAG_NONE) != AVIF_RESULT_OK)
            return {};
    }
    // Finish writes the whole file into output, allocated by libavif; it is copied out and then
    // released with avifRWDataFree.
    avifRWData output = AVIF_DATA_EMPTY;
    if (avifEncoderFinish(encoder.get(), &output) != AVIF_RESULT_OK)
        return {};
    const QByteArray out(reinterpret_cast<const char *>(output.data), qsizetype(output.size));
    avifRWDataFree(&output);
    return out;
}

} // namespace fixtures
