/*
 * Shrinks PNG files without touching their pixels, and predicts how small they will get. redeflate
 * joins the IDAT chunks, inflates them, deflates them again and writes one IDAT between the
 * untouched chunks around it. optimizeWithZopfli runs the zopflipng binding when it is available
 * and otherwise falls back to that re-deflate. withIccProfile and profileFitsColourType keep an
 * iCCP profile's colour space in line with IHDR's colour type. estimateOptimizedSize avoids a full
 * zopfli run by measuring zopfli's gain on a centre crop and scaling the whole image's IDAT bytes
 * by it.
 */
#include "codecs/PngOptimizer.h"

#include "codecs/ImageCodecs.h"
#include "codecs/PngChunks.h"
#include "codecs/ZopfliPng.h"

#include <QByteArrayView>
#include <QRect>
#include <QtEndian>

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

using namespace PngChunks;

namespace {

// Starting inflate capacity when no IHDR gives a guess; inflateImageData may still double it.
constexpr qint64 kMaxUnguessedBuffer = qint64(1) << 29; // 512 MiB
// Estimate crops are centred and at most this many pixels on a side.
constexpr int kEstimateCropSide = 320;
constexpr int kRedeflateLevel = 12;
// Caps the starting buffer for inflating an ICC profile.
constexpr qint64 kMaxProfileSize = qint64(64) << 20;

struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Empty when the compressor cannot be allocated or the output does not fit the bound-sized buffer.
QByteArray zlibCompress(const QByteArray &data, int level)
{
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!compressor)
        return {};
    QByteArray out(qsizetype(libdeflate_zlib_compress_bound(compressor.get(), size_t(data.size()))),
                   Qt::Uninitialized);
    const size_t size = libdeflate_zlib_compress(compressor.get(), data.constData(), size_t(data.size()),
                                                 out.data(), size_t(out.size()));
    if (size == 0)
        return {};
    out.truncate(qsizetype(size));
    return out;
}

QByteArray redeflate(const QByteArray &png, int level)
{
    if (!hasPngSignature(png))
        return {};
    // Chunks before the first IDAT go to before and every later non-IDAT chunk goes to after, each
    // whole with its CRC, so IDATs split by other chunks are joined into one.
    QByteArray before;
    QByteArray after;
    QByteArray imageData;
    bool seenImageData = false;
    qint64 guess = -1;
    // The walk's end is not checked: a chunk running past the end, a short trailing fragment and
    // anything after IEND are left out of the output.
    walkChunks(png, [&](const Chunk &chunk) {
        if (chunk.type == "IHDR" && chunk.length >= 13)
            guess = inflateGuess(chunk.data);
        if (chunk.type == "IDAT") {
            imageData.append(chunk.data, qsizetype(chunk.length));
            seenImageData = true;
            return;
        }
        (seenImageData ? after : before).append(png.constData() + chunk.offset, qsizetype(chunk.wholeSize()));
    });
    if (!seenImageData || imageData.isEmpty())
        return {};

    // A guess of 0 (an empty image, or more than the cap) fails in inflateImageData.
    const qint64 capacity = guess >= 0 ? guess : std::min(4 * qint64(imageData.size()), kMaxUnguessedBuffer);
    // Without IHDR, 10,000 IDAT bytes start at a 40,000-byte buffer, and at most 512 MiB.
    const QByteArray filtered = inflateImageData(imageData, capacity);
    if (filtered.isEmpty())
        return {};
    // Frees the compressed input before the new stream is allocated.
    imageData.clear();
    const QByteArray stream = zlibCompress(filtered, level);
    if (stream.isEmpty())
        return {};

    QByteArray out;
    out.reserve(8 + before.size() + stream.size() + kChunkOverhead + after.size());
    out.append(kPngSignature, 8);
    out.append(before);
    appendBigEndian32(&out, quint32(stream.size()));
    const qsizetype typeOffset = out.size();
    out.append("IDAT", 4);
    out.append(stream);
    // The CRC covers the type and the data, from typeOffset to the end of the stream.
    appendBigEndian32(&out, quint32(libdeflate_crc32(0, out.constData() + typeOffset, size_t(4 + stream.size()))));
    out.append(after);
    return out;
}

// The smaller of png and its re-deflated form.
QByteArray smallerRedeflate(const QByteArray &png)
{
    const QByteArray r = ImageCodecs::optimizePngWithDeflate(png, kRedeflateLevel);
    // A failed re-deflate counts as no smaller.
    return !r.isEmpty() && r.size() < png.size() ? r : png;
}

// The profile's own colour space (header bytes 16 to 19) against a PNG colour type.
bool profileSpaceFits(QByteArrayView profile, int colourType)
{
    // A profile under 20 bytes, including one that failed to inflate, has no header to read;
    // spaces other than GRAY and RGB never fit.
    if (profile.size() < 20)
        return false;
    const QByteArrayView space = profile.sliced(16, 4);
    if (space == "GRAY")
        return colourType == 0 || colourType == 4;
    // Palette images (type 3) take an RGB profile, since their entries are RGB.
    if (space == "RGB ")
        return colourType == 2 || colourType == 3 || colourType == 6;
    return false;
}

qint64 chunkBytes(const QByteArray &png, std::initializer_list<const char *> types)
{
    // Only the first four bytes of each string are compared.
    return PngOptimizer::pngChunkBytes(png, std::data(types), int(types.size()));
}

} // namespace

namespace PngOptimizer {

int zopfliIterations(int level)
{
    if (level <= 0)
        return 0;
    // Levels 3 and above give 50; postOptimizePng passes at most 3.
    return level == 1 ? 15 : level == 2 ? 30 : 50;
}

int cutIterations(int iterations, qint64 rawSize)
{
    if (rawSize <= kIterationCutRawSize)
        return iterations;
    // Past the threshold, iterations shrink in proportion, with a floor of 5: 50 at twice
    // kIterationCutRawSize gives 25, and 15 at four times gives 3, which is raised to 5. A count
    // already below 5 is kept as it is.
    const qint64 scaled = qint64(iterations) * kIterationCutRawSize / rawSize;
    return int(std::min<qint64>(iterations, std::max<qint64>(5, scaled)));
}

qint64 pngRawSize(const QByteArray &png)
{
    const Header header = readHeader(png);
    // An unreadable header, or more than kMaxPixels, falls back to the file size.
    if (header.width == 0 || header.width * header.height > ImageCodecs::kMaxPixels)
        return png.size();
    return header.rawSize();
}

qint64 pngChunkBytes(const QByteArray &png, const char *const *types, int typeCount)
{
    if (!hasPngSignature(png))
        return -1;
    qint64 total = 0;
    const WalkEnd end = walkChunks(png, [&](const Chunk &chunk) {
        for (int i = 0; i < typeCount; ++i) {
            if (chunk.type == QByteArrayView(types[i], 4)) {
                total += chunk.wholeSize();
                // A type listed twice still counts each chunk once.
                break;
            }
        }
    });
    // A walk that stops short of IEND gives -1, so a truncated file is not mistaken for one
    // without these chunks.
    return end == WalkEnd::Iend ? total : -1;
}

bool profileFitsColourType(const QByteArray &png)
{
    if (!hasPngSignature(png))
        return false;
    int colourType = -1;
    QByteArray compressedProfile;
    bool haveProfile = false;
    walkChunks(png, [&](const Chunk &chunk) {
        if (chunk.type == "IHDR" && chunk.length >= 13)
            colourType = uchar(chunk.data[9]);
        if (chunk.type == "iCCP" && !haveProfile) {
            haveProfile = true;
            // Name (1 to 79 bytes), NUL, compression method, then the zlib stream.
            const QByteArrayView data(chunk.data, chunk.length);
            const qsizetype nul = data.indexOf('\0');
            // The compression method byte is skipped without being checked; a nameless or cut-off
            // iCCP leaves compressedProfile empty, which then fails.
            if (nul >= 1 && nul + 2 <= data.size())
                compressedProfile = data.sliced(nul + 2).toByteArray();
        }
    });
    // Without a profile there is nothing to mismatch.
    if (!haveProfile)
        return true;
    if (compressedProfile.isEmpty())
        return false;
    // Starts at four times the compressed size, at least 4096 bytes and at most 64 MiB. A failed
    // inflate gives an empty profile, which profileSpaceFits rejects, as it rejects colour type -1
    // when no IHDR was seen.
    const QByteArray profile = inflateImageData(
        compressedProfile, std::min<qint64>(kMaxProfileSize, std::max<qint64>(4096, 4 * compressedProfile.size())));
    return profileSpaceFits(profile, colourType);
}

QByteArray withIccProfile(const QByteArray &png, const QByteArray &profile)
{
    // IHDR must be the first chunk and have length 13, so byte 25 is its colour type and offset 33
    // is just past it.
    if (!hasPngSignature(png) || png.size() < 33 || QByteArrayView(png.constData() + 12, 4) != "IHDR"
        || readBigEndian32(png, 8) != 13 || !profileSpaceFits(profile, uchar(png[25])))
        return png;
    // An existing iCCP or sRGB already states the colour space, and a PNG that does not end at
    // IEND is left alone; both come back unchanged.
    bool hasColourChunk = false;
    if (walkChunks(png, [&](const Chunk &chunk) { hasColourChunk |= chunk.type == "iCCP" || chunk.type == "sRGB"; })
            != WalkEnd::Iend
        || hasColourChunk)
        return png;
    const QByteArray stream = zlibCompress(profile, kRedeflateLevel);
    if (stream.isEmpty())
        return png;

    // Name, NUL, compression method 0 (zlib), stream.
    QByteArray chunk;
    // sizeof counts the name's terminating NUL, so the data is 12 name bytes, the method byte and
    // the stream: a 300-byte stream gives a length of 313.
    appendBigEndian32(&chunk, quint32(sizeof("ICC Profile") + 1 + stream.size()));
    chunk.append("iCCP", 4);
    chunk.append("ICC Profile", int(sizeof("ICC Profile")));
    chunk.append('\0');
    chunk.append(stream);
    appendBigEndian32(&chunk, quint32(libdeflate_crc32(0, chunk.constData() + 4, size_t(chunk.size() - 4))));
    // Offset 33 puts iCCP right after IHDR, ahead of any PLTE or IDAT.
    return png.left(33) + chunk + png.mid(33);
}

QByteArray optimizeWithZopfli(const ZopfliPng &zopfli, const QByteArray &png, int iterations,
                              const std::function<bool()> &cancelled)
{
    // Without zopflipng, the level-12 re-deflate is the whole optimisation.
    if (!zopfli.isAvailable())
        return smallerRedeflate(png);
    const qint64 raw = pngRawSize(png);
    iterations = cutIterations(std::max(1, iterations), raw);
    const QByteArray r = zopfli.optimize(png, iterations, kKeptChunks, kKeptChunkCount, cancelled);
    // A cancelled run returns empty whatever zopfli produced.
    if (cancelled && cancelled())
        return {};
    if (r.isEmpty() || r.size() >= png.size())
        return png;
    // When the output's profile no longer fits its colour type but the input's did, the re-deflate
    // is used instead; it rewrites only IDAT, so IHDR and iCCP stay as they were.
    if (!profileFitsColourType(r) && profileFitsColourType(png))
        return smallerRedeflate(png);
    return r;
}

} // namespace PngOptimizer

QByteArray ImageCodecs::postOptimizePng(const QByteArray &png, int level, const std::function<bool()> &cancelled,
                                        QString *error)
{
    // Level 0 or below only re-deflates; levels above 3 get level 3's 50 iterations.
    if (level < 1)
        return smallerRedeflate(png);
    return optimizePngWithZopfli(png, PngOptimizer::zopfliIterations(std::min(level, 3)), cancelled, error);
}

QByteArray ImageCodecs::optimizePngWithZopfli(const QByteArray &png, int iterations,
                                              const std::function<bool()> &cancelled, QString *error)
{
    try {
        return PngOptimizer::optimizeWithZopfli(ZopfliPng::shared(), png, iterations, cancelled);
    } catch (const std::bad_alloc &) {
        // A caller that cannot hear of the failure keeps its bytes.
        if (!error)
            return png;
        *error = tr("Not enough memory to compress this image");
        return {};
    }
}

QByteArray ImageCodecs::optimizePngWithDeflate(const QByteArray &png, int level)
{
    try {
        return redeflate(png, level);
    } catch (const std::bad_alloc &) {
        // Running out of memory reads as a failed re-deflate, which smallerRedeflate turns into
        // the original bytes.
        return {};
    }
}

namespace {

QRect estimateCrop(const QSize &size)
{
    const int width = std::min(size.width(), kEstimateCropSide);
    const int height = std::min(size.height(), kEstimateCropSide);
    // A 1000 × 200 image gives a 320 × 200 crop at x 340, y 0.
    return QRect((size.width() - width) / 2, (size.height() - height) / 2, width, height);
}

bool croppable(const QSize &size)
{
    // An image with no side over 320 would crop to itself.
    return size.width() > kEstimateCropSide || size.height() > kEstimateCropSide;
}

// What zopfli leaves of `png`'s image data against re-deflating it, at most 1; -1 when either
// fails, 0 when cancelled.
double zopfliShare(const QByteArray &png, int iterations, const std::function<bool()> &isCancelled)
{
    using namespace PngOptimizer;
    // Only IDAT bytes are compared: 9,000 after zopfli against 10,000 after re-deflating gives
    // 0.9.
    const qint64 redeflated = chunkBytes(smallerRedeflate(png), {"IDAT"});
    if (isCancelled())
        return 0;
    const qint64 zopflied = chunkBytes(ImageCodecs::optimizePngWithZopfli(png, iterations, isCancelled), {"IDAT"});
    // A failed or cancelled zopfli run returns empty bytes, which chunkBytes reports as -1.
    if (zopflied < 1 || redeflated < 1)
        return -1;
    // The re-deflated side is already the smaller of png and its re-deflate, while zopfli falls
    // back to png itself, so the ratio can pass 1 without this cap.
    return std::min(1.0, double(zopflied) / double(redeflated));
}

int estimateIterations(const QByteArray &png, int level, double sizeFactor)
{
    using namespace PngOptimizer;
    // sizeFactor scales the raw size before the cut and never lowers it: a 1 MB crop with factor 4
    // is cut as if it were 4 MB.
    return cutIterations(zopfliIterations(level), qint64(double(pngRawSize(png)) * std::max(sizeFactor, 1.0)));
}

qint64 estimateOptimizedSize(const QByteArray &png, int level, double sizeFactor, const std::function<bool()> &cancelled,
                             const PngEstimateHints &hints)
{
    using namespace PngOptimizer;
    // Level 0 runs the re-deflate outright, so its size is exact.
    if (level < 1)
        return smallerRedeflate(png).size();
    const auto isCancelled = [&cancelled] { return cancelled && cancelled(); };

    const int iterations = estimateIterations(png, level, sizeFactor);
    // Cancelled, the run gives nothing, and the estimate -1.
    const auto fullRun = [&] {
        const QByteArray r = ImageCodecs::optimizePngWithZopfli(png, iterations, isCancelled);
        return r.isEmpty() && isCancelled() ? qint64(-1) : qint64(r.size());
    };

    // Pixels are needed for a baseline or a crop not given.
    const bool measured = hints.zopfliShare > 0;
    QImage image;
    // Re-encoding a baseline from pixels needs the decode unless the PNG was written here; cutting
    // a crop needs it unless a share was given.
    if (!hints.writtenHere || !measured) {
        image = QImage::fromData(png, "PNG");
        if (isCancelled())
            return -1;
        // Undecodable images, and images that would crop to themselves, are optimised outright.
        if (image.isNull() || !croppable(image.size()))
            return fullRun();
    }

    // The whole image as the optimiser would start from it, without zopfli: the writer's own
    // output decodes and is written again to the same bytes.
    const QByteArray baseline = hints.writtenHere                    ? png
                                : chunkBytes(png, {"bKGD", "sBIT"}) > 0 ? smallerRedeflate(png)
                                                                        : ImageCodecs::writePngLossless(image);
    // With bKGD or sBIT present, the baseline above is re-deflated from the bytes rather than
    // re-encoded from pixels.
    if (isCancelled())
        return -1;
    const qint64 idat = chunkBytes(baseline, {"IDAT"});
    // frame counts the baseline's structural chunks, and kept counts the optimiser's kept chunk
    // types in the original; either is -1 when its walk misses IEND.
    const qint64 frame = chunkBytes(baseline, {"IHDR", "PLTE", "tRNS", "IEND"});
    const qint64 kept = pngChunkBytes(png, kKeptChunks, kKeptChunkCount);

    // What zopfli gains over re-deflating, measured on a centre crop.
    double share = hints.zopfliShare;
    if (!measured) {
        // The crop is encoded with writePngLossless and measured with the whole image's iteration
        // count.
        share = zopfliShare(ImageCodecs::writePngLossless(image.copy(estimateCrop(image.size()))), iterations, isCancelled);
        if (isCancelled())
            return -1;
    }
    // Any failed measurement leads to a full run rather than a guess.
    if (share <= 0 || kept < 0 || frame < 0 || idat < 1)
        return fullRun();
    // The 8 is the signature: frame 400, kept 3,000, IDAT 100,000 and share 0.9 give 400 + 3,000 +
    // 90,000 + 8 = 93,408.
    return frame + kept + qint64(double(idat) * share) + 8;
}

} // namespace

QImage ImageCodecs::pngEstimateCrop(const QImage &image)
try {
    // Empty when no side exceeds 320, or when the copy throws.
    return croppable(image.size()) ? image.copy(estimateCrop(image.size())) : QImage();
} catch (const std::exception &) {
    return QImage();
}

double ImageCodecs::pngZopfliShare(const QByteArray &crop, int level, double sizeFactor,
                                   const std::function<bool()> &cancelled)
{
    // Only positive shares or -1 come back, matching estimateOptimizedSize, which treats a share
    // above 0 as measured.
    if (level < 1 || crop.isEmpty())
        return -1;
    try {
        const double share = zopfliShare(crop, estimateIterations(crop, level, sizeFactor),
                                         [&cancelled] { return cancelled && cancelled(); });
        return share > 0 ? share : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

qint64 ImageCodecs::estimatePostOptimizedPngSize(const QByteArray &png, int level, double sizeFactor,
                                                 const std::function<bool()> &cancelled, const PngEstimateHints &hints)
{
    try {
        return estimateOptimizedSize(png, level, sizeFactor, cancelled, hints);
    } catch (const std::bad_alloc &) {
        // An estimate, not an output: optimisation never grows a PNG.
        return png.size();
    }
}
