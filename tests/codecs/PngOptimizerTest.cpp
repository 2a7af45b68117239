#include "codecs/ImageCodecs.h"
#include "codecs/MemoryReservoir.h"
#include "codecs/PngOptimizer.h"
#include "codecs/ZopfliPng.h"
#include "codecs/ZopfliTasks.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "Fixtures.h"
#include "PngTestSupport.h"
#include "Waits.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QImageWriter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PNG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PNG_TEST_ASAN 1
#endif
#endif

#ifdef PNG_TEST_ASAN
// A pool task that writes into the frame of a call that has thrown is reported, not silent.
extern "C" const char *__asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

using namespace pngtest;
using namespace PngOptimizer;

namespace {

// The filter strategies the library's automatic choice tries, each one a trial.
constexpr int kLibraryStrategies = 8;

// The steps of ZopfliPng::optimize as its hook sees them, and the most pool tasks seen running at
// a step's start; one of them can be made to throw std::bad_alloc, as a failed allocation there
// would, or to raise the cancel flag.
class StepRecorder
{
public:
    enum class Action { Throw, Cancel };

    explicit StepRecorder(std::optional<ZopfliPng::Step> failing = std::nullopt, Action action = Action::Throw)
    {
        const std::lock_guard lock(s_mutex);
        s_steps.clear();
        s_failing = failing;
        s_action = action;
        s_cancelled = false;
        s_mostRunning = 0;
        ZopfliPng::setStepHook(&StepRecorder::reached);
    }
    ~StepRecorder() { ZopfliPng::setStepHook(nullptr); }
    StepRecorder(const StepRecorder &) = delete;
    StepRecorder &operator=(const StepRecorder &) = delete;

    std::vector<ZopfliPng::Step> steps() const
    {
        const std::lock_guard lock(s_mutex);
        return s_steps;
    }
    int count(ZopfliPng::Step step) const
    {
        const std::vector<ZopfliPng::Step> all = steps();
        return int(std::count(all.begin(), all.end(), step));
    }
    int mostRunning() const
    {
        const std::lock_guard lock(s_mutex);
        return s_mostRunning;
    }
    // The cancel check of a run whose flag the failing step raises.
    static bool cancelled() { return s_cancelled.load(); }
    // Steps reached after the flag was raised.
    std::vector<ZopfliPng::Step> stepsAfterCancel() const
    {
        const std::lock_guard lock(s_mutex);
        return s_afterCancel;
    }

private:
    static void reached(ZopfliPng::Step step)
    {
        const std::lock_guard lock(s_mutex);
        s_steps.push_back(step);
        s_mostRunning = std::max(s_mostRunning, ZopfliTasks::runningTasks());
        if (s_cancelled)
            s_afterCancel.push_back(step);
        if (s_failing == step) {
            if (s_action == Action::Throw)
                throw std::bad_alloc();
            if (!s_cancelled) {
                s_cancelled = true;
                s_afterCancel.clear();
            }
        }
    }
    static inline std::mutex s_mutex;
    static inline std::vector<ZopfliPng::Step> s_steps;
    static inline std::vector<ZopfliPng::Step> s_afterCancel;
    static inline std::optional<ZopfliPng::Step> s_failing;
    static inline Action s_action = Action::Throw;
    static inline std::atomic_bool s_cancelled{false};
    static inline int s_mostRunning = 0;
};


QByteArray be32(quint32 v)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(v, out.data());
    return out;
}

QByteArray ihdr(quint32 width, quint32 height, int bitDepth, int colourType)
{
    return be32(width) + be32(height) + char(bitDepth) + char(colourType) + QByteArray(3, '\0');
}

// Qt's own PNG writer, whose row filters the library's "predefined" strategy keeps.
QByteArray qtPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

// A PNG written by Qt without compression: plenty for the optimisers to gain.
QByteArray uncompressedPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(0);
    writer.write(image);
    return bytes;
}

// The chunks of png with its image data spread over IDAT chunks of at most `piece` bytes.
QList<Chunk> splitImageData(const QByteArray &png, qsizetype piece)
{
    QList<Chunk> out;
    for (const Chunk &c : chunks(png)) {
        if (c.type != "IDAT") {
            out.append(c);
            continue;
        }
        for (qsizetype at = 0; at < c.data.size(); at += piece)
            out.append({"IDAT", c.data.mid(at, piece)});
    }
    return out;
}

int countOf(const QByteArrayList &types, const char *type)
{
    return int(types.count(QByteArray(type)));
}

qint64 idatBytes(const QByteArray &png)
{
    const char *types[] = {"IDAT"};
    return pngChunkBytes(png, types, 1);
}

// The ICC profile's own colour space, from its header.
QByteArray profileColourSpace(const QByteArray &png)
{
    for (const Chunk &c : chunks(png)) {
        if (c.type != "iCCP")
            continue;
        const qsizetype nul = c.data.indexOf('\0');
        QByteArray profile(1 << 20, Qt::Uninitialized);
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        size_t size = 0;
        const auto result = libdeflate_zlib_decompress(d, c.data.constData() + nul + 2, size_t(c.data.size() - nul - 2),
                                                       profile.data(), size_t(profile.size()), &size);
        libdeflate_free_decompressor(d);
        return result == LIBDEFLATE_SUCCESS && size >= 20 ? profile.mid(16, 4) : QByteArray();
    }
    return {};
}

} // namespace

// Beside ZopfliPng::Step, for readable failures.
void PrintTo(ZopfliPng::Step step, std::ostream *os)
{
    *os << ZopfliPng::stepName(step);
}

TEST(PngOptimizer, IterationsFollowLevelAndRawSize)
{
    const int byLevel[][2] = {{-1, 0}, {0, 0}, {1, 15}, {2, 30}, {3, 50}, {7, 50}};
    for (const auto &c : byLevel)
        EXPECT_EQ(zopfliIterations(c[0]), c[1]) << "level " << c[0];

    const struct
    {
        int iterations;
        qint64 raw;
        int expected;
    } cuts[] = {
        {15, 1048576, 15},       {15, 1048577, 14},      {50, 2 * 1048576, 25},
        {50, 10 * 1048576, 5},   {3, 100 * 1048576, 3},  {15, 500, 15},
    };
    for (const auto &c : cuts)
        EXPECT_EQ(cutIterations(c.iterations, c.raw), c.expected) << c.iterations << " at " << c.raw;
}

TEST(PngOptimizer, RawSizeComesFromTheHeaderWhenItIsSane)
{
    const auto png = [](quint32 w, quint32 h, int depth, int type) {
        return assemble({{"IHDR", ihdr(w, h, depth, type)}, {"IEND", {}}});
    };
    QByteArray noSignature = png(10, 3, 8, 6);
    noSignature[0] = 'X';
    QByteArray notIhdr = png(10, 3, 8, 6);
    notIhdr.replace(12, 4, "IHDX");
    const struct
    {
        const char *name;
        QByteArray png;
        qint64 expected; // -1: the byte size
    } cases[] = {
        {"rgba8", png(10, 3, 8, 6), 3 * (40 + 1)},
        {"palette 1-bit", png(10, 3, 1, 3), 3 * (2 + 1)},
        {"rgb16", png(5, 2, 16, 2), 2 * (30 + 1)},
        {"grey-alpha 8", png(7, 4, 8, 4), 4 * (14 + 1)},
        {"unknown colour type", png(7, 4, 8, 5), 4 * (7 + 1)},
        {"too short", QByteArray(32, 'x'), -1},
        {"no signature", noSignature, -1},
        {"first chunk not IHDR", notIhdr, -1},
        {"zero width", png(0, 3, 8, 6), -1},
        {"bit depth 17", png(10, 3, 17, 6), -1},
        {"side above 16777216", png(16777217, 1, 8, 0), -1},
        {"above 512 megapixels", png(30000, 20000, 8, 0), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pngRawSize(c.png), c.expected < 0 ? c.png.size() : c.expected) << c.name;
}

TEST(PngOptimizer, ChunkBytesCountWholeChunksUpToIend)
{
    const QByteArray png = assemble(splitImageData(ImageCodecs::writePngLossless(fixtures::makeTestImage(30, 20)), 100));
    qint64 expected = 0;
    for (const Chunk &c : chunks(png))
        if (c.type == "IDAT")
            expected += c.data.size() + 12;
    EXPECT_GT(countOf(chunkTypes(png), "IDAT"), 3);
    EXPECT_EQ(idatBytes(png), expected);
    const char *frame[] = {"IHDR", "IEND"};
    EXPECT_EQ(pngChunkBytes(png, frame, 2), 25 + 12);
    // Chunks after IEND do not count.
    EXPECT_EQ(idatBytes(png + chunkBytes("IDAT", "xyz")), expected);

    QByteArray badSignature = png;
    badSignature[1] = 'Q';
    for (const QByteArray &broken : {png.left(png.size() - 12), png.left(png.size() - 5), badSignature,
                                     QByteArray("\x89PNG"), QByteArray()})
        EXPECT_EQ(idatBytes(broken), -1);
}

TEST(PngOptimizer, RedeflateJoinsImageDataAndKeepsTheOtherChunksInOrder)
{
    const QImage photo = fixtures::makeTestImage(60, 40, true);
    const Chunk before{"tEXt", QByteArray("Comment\0before", 14)};
    const Chunk privateChunk{"prVt", "private"};
    const Chunk after{"tEXt", QByteArray("Comment\0after", 13)};
    QList<Chunk> list = splitImageData(uncompressedPng(photo), 997);
    list.insert(1, before);
    list.insert(2, privateChunk);
    list.insert(list.size() - 1, after);
    const QByteArray input = assemble(list) + "trailing bytes";
    ASSERT_GT(countOf(chunkTypes(input), "IDAT"), 5);
    QByteArrayList expectedTypes = chunkTypes(input);
    expectedTypes.erase(std::unique(expectedTypes.begin(), expectedTypes.end()), expectedTypes.end());
    ASSERT_EQ(expectedTypes.mid(0, 3), (QByteArrayList{"IHDR", "tEXt", "prVt"}));
    ASSERT_EQ(expectedTypes.mid(expectedTypes.size() - 3), (QByteArrayList{"IDAT", "tEXt", "IEND"}));

    for (int level : {1, 12}) {
        SCOPED_TRACE(level);
        const QByteArray out = ImageCodecs::optimizePngWithDeflate(input, level);
        QByteArray trailing;
        const QList<Chunk> outChunks = chunks(out, &trailing);
        EXPECT_EQ(chunkTypes(out), expectedTypes);
        EXPECT_TRUE(trailing.isEmpty());
        EXPECT_EQ(outChunks.value(0).data, list.first().data);
        EXPECT_EQ(outChunks.value(1).data, before.data);
        EXPECT_EQ(outChunks.value(2).data, privateChunk.data);
        EXPECT_EQ(outChunks.value(outChunks.size() - 2).data, after.data);
        expectValidPngOf(out, photo);
    }
    EXPECT_LT(ImageCodecs::optimizePngWithDeflate(input, 12).size(), input.size());
}

TEST(PngOptimizer, RedeflateDoublesATooSmallInflateBuffer)
{
    // The header promises half the rows the image data holds; the first guess is too small.
    const QImage photo = fixtures::makeTestImage(40, 30);
    const QByteArray png = ImageCodecs::writePngLossless(photo);
    QList<Chunk> list = chunks(png);
    const int type = colourType(png);
    list[0].data = ihdr(40, 15, 8, type);
    const QByteArray out = ImageCodecs::optimizePngWithDeflate(assemble(list), 12);
    ASSERT_FALSE(out.isEmpty());
    QList<Chunk> fixedHeader = chunks(out);
    fixedHeader[0].data = chunks(png)[0].data;
    expectValidPngOf(assemble(fixedHeader), photo);
}

TEST(PngOptimizer, RedeflateRefusesWhatItCannotRebuild)
{
    const QImage photo = fixtures::makeTestImage(64, 64);
    const QByteArray png = ImageCodecs::writePngLossless(photo);
    const QByteArray stream = chunks(png)[1].data;
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "JPG");
    }
    QByteArray corrupt = stream;
    corrupt[corrupt.size() / 2] = char(corrupt[corrupt.size() / 2] ^ 0x55);
    const auto withHeader = [&](const QByteArray &header, const QByteArray &data) {
        return assemble({{"IHDR", header}, {"IDAT", data}, {"IEND", {}}});
    };
    const struct
    {
        const char *name;
        QByteArray input;
    } cases[] = {
        {"jpeg", jpeg},
        {"no image data", assemble({{"IHDR", ihdr(64, 64, 8, 2)}, {"IEND", {}}})},
        {"signature only", kSignature},
        {"corrupt stream", withHeader(chunks(png)[0].data, corrupt)},
        // Hostile headers: the inflate guess stays in 64 bits and above 1 GiB fails at once.
        {"4G x 4G header", withHeader(ihdr(0xffffffffu, 0xffffffffu, 16, 6), stream)},
        {"20000 x 20000 RGBA", withHeader(ihdr(20000, 20000, 8, 6), stream)},
        // 1 x 1 promises 5 bytes; eight doublings reach 640, far below 64 x 64 pixels.
        {"guess far too small", withHeader(ihdr(1, 1, 8, 6), stream)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ImageCodecs::optimizePngWithDeflate(c.input, 12).isEmpty());
        for (int level : {0, 1})
            EXPECT_EQ(ImageCodecs::postOptimizePng(c.input, level), c.input);
    }
    EXPECT_TRUE(ImageCodecs::optimizePngWithDeflate(png, 13).isEmpty()) << "no compressor for level 13";
}

TEST(PngOptimizer, PostOptimizeNeverGrowsAndStaysValid)
{
    const QImage photo = fixtures::makeTestImage(40, 30, true);
    const QImage flat = fixtures::makeFlatImage(40, 30);
    QImage grey16(40, 20, QImage::Format_Grayscale16);
    for (int y = 0; y < grey16.height(); ++y)
        for (int x = 0; x < grey16.width(); ++x)
            reinterpret_cast<quint16 *>(grey16.scanLine(y))[x] = quint16(x * 1601 + y * 37);
    const QByteArray palette = ImageCodecs::writePngLossy(photo, 60);
    const struct
    {
        const char *name;
        QByteArray png;
        QImage pixels;
    } cases[] = {
        {"photo", ImageCodecs::writePngLossless(photo), photo},
        {"flat", ImageCodecs::writePngLossless(flat), flat},
        {"palette", palette, QImage::fromData(palette, "PNG")},
        {"grey16", ImageCodecs::writePngLossless(grey16), grey16},
        {"uncompressed", uncompressedPng(photo), photo},
        {"already optimised", ImageCodecs::postOptimizePng(ImageCodecs::writePngLossless(flat), 3), flat},
    };
    // The optimisers share no state: all runs go at once.
    constexpr int kLevels[] = {-2, 0, 1, 3, 7};
    std::vector<std::future<QByteArray>> runs;
    for (const auto &c : cases)
        for (int level : kLevels)
            runs.push_back(std::async(std::launch::async, [&c, level] { return ImageCodecs::postOptimizePng(c.png, level); }));
    auto run = runs.begin();
    for (const auto &c : cases) {
        std::map<int, QByteArray> byLevel;
        for (int level : kLevels) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            const QByteArray out = (run++)->get();
            byLevel[level] = out;
            EXPECT_LE(out.size(), c.png.size());
            EXPECT_EQ(countOf(chunkTypes(out), "IDAT"), 1);
            expectValidPngOf(out, c.pixels);
        }
        EXPECT_EQ(byLevel[-2], byLevel[0]) << c.name;
        EXPECT_EQ(byLevel[7], byLevel[3]) << c.name;
        if (std::string_view(c.name) == "uncompressed") {
            EXPECT_LT(byLevel[0].size(), c.png.size());
            EXPECT_LT(byLevel[1].size(), c.png.size());
        }
    }
}

TEST(PngOptimizer, KeptChunksSurviveAndOthersAreDroppedByZopfli)
{
    ASSERT_TRUE(fixtures::zopfliLoaded());
    // Every kept type but sRGB and hIST (which need no iCCP and a palette) on an RGBA image.
    const QByteArray iccp = QByteArray("P3\0\0", 4) + zlibCompress(QColorSpace(QColorSpace::DisplayP3).iccProfile(), 6);
    QList<Chunk> rgba = chunks(ImageCodecs::writePngLossless(fixtures::makeTestImage(48, 32, true)));
    const QList<Chunk> beforeData = {
        {"iCCP", iccp},
        {"gAMA", be32(45455)},
        {"cHRM", be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) + be32(60000) + be32(15000)
                     + be32(6000)},
        {"sBIT", QByteArray("\x08\x08\x08\x08", 4)},
        {"bKGD", QByteArray("\x00\x10\x00\x20\x00\x30", 6)},
        {"pHYs", be32(2835) + be32(2835) + '\x01'},
        {"sPLT", QByteArray("pal\0\x08\x10\x20\x30\xff\x00\x01", 11)},
        {"eXIf", QByteArray("MM\x00\x2a\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00", 14)},
        {"tEXt", QByteArray("Comment\0kept", 12)},
        {"zTXt", QByteArray("Title\0\0", 7) + zlibCompress("zipped", 6)},
        {"iTXt", QByteArray("Author\0\0\0en\0Author\0me", 22)},
        {"prVt", "dropped by zopfli"},
        {"oFFs", be32(1) + be32(2) + '\x00'},
    };
    for (int i = 0; i < beforeData.size(); ++i)
        rgba.insert(1 + i, beforeData[i]);
    rgba.insert(rgba.size() - 1, {"tIME", QByteArray("\x07\xe8\x01\x02\x03\x04\x05", 7)});

    // sRGB and hIST on a palette image.
    QList<Chunk> indexed = chunks(ImageCodecs::writePngLossy(fixtures::makeFlatImage(48, 32), 80));
    qsizetype paletteEntries = 0;
    for (qsizetype i = 0; i < indexed.size(); ++i)
        if (indexed[i].type == "PLTE") {
            paletteEntries = indexed[i].data.size() / 3;
            indexed.insert(i + 1, {"hIST", QByteArray(2 * paletteEntries, '\x01')});
            break;
        }
    ASSERT_GT(paletteEntries, 0);
    indexed.insert(1, {"sRGB", QByteArray(1, '\0')});

    const struct
    {
        const char *name;
        QByteArray png;
    } cases[] = {{"rgba", assemble(rgba)}, {"palette", assemble(indexed)}};
    for (const auto &c : cases) {
        ASSERT_EQ(pngcheckFault(c.png), QString()) << c.name;
        const QImage pixels = QImage::fromData(c.png, "PNG");
        const QByteArrayList inputTypes = chunkTypes(c.png);
        for (int level : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            const QByteArray out = ImageCodecs::postOptimizePng(c.png, level);
            const QByteArrayList types = chunkTypes(out);
            for (const char *kept : kKeptChunks)
                EXPECT_EQ(countOf(types, kept), countOf(inputTypes, kept)) << kept;
            // zopflipng (level 1) drops the chunk types it does not know.
            for (const char *other : {"prVt", "oFFs"})
                EXPECT_EQ(countOf(types, other), level > 0 ? 0 : countOf(inputTypes, other)) << other;
            EXPECT_EQ(countOf(types, "IDAT"), 1);
            expectValidPngOf(out, pixels);
        }
    }
}

// A grey screenshot stored as RGB with a display profile: zopflipng would reduce it to a grey
// colour type and keep the RGB profile, an invalid PNG whose profile readers ignore. At every
// level the result keeps a colour type that the profile fits, and its colours.
TEST(PngOptimizer, OptimisedPngKeepsAColourTypeItsProfileFits)
{
    ASSERT_TRUE(fixtures::zopfliLoaded());
    QImage grey(96, 64, QImage::Format_RGBA8888);
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x) {
            const int v = (x * 5 + y * 3) % 256;
            grey.setPixelColor(x, y, QColor(v, v, v));
        }
    const QColorSpace p3(QColorSpace::DisplayP3);
    grey.setColorSpace(p3);
    const QByteArray png = ImageCodecs::writePngLossless(grey);
    ASSERT_TRUE(colourType(png) == 2 || colourType(png) == 3) << colourType(png);
    ASSERT_EQ(profileColourSpace(png), "RGB ");

    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const QByteArray optimized = ImageCodecs::postOptimizePng(png, level);
        EXPECT_LE(optimized.size(), png.size());
        EXPECT_EQ(profileColourSpace(optimized), "RGB ");
        EXPECT_NE(colourType(optimized), 0);
        EXPECT_NE(colourType(optimized), 4);
        expectValidPngOf(optimized, grey);
        EXPECT_EQ(QImage::fromData(optimized, "PNG").colorSpace(), p3);
    }
}

// zopfli deflates in blocks of a million bytes written one after another; compressed
// concurrently and joined bit by bit they must give the library's stream exactly, also where a
// block is stored (padded to a byte boundary that depends on where it starts) and at the
// block size's edges.
TEST(PngOptimizer, DeflateInConcurrentBlocksGivesTheLibrarysStream)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));
    const qsizetype block = qsizetype(ZopfliPng::kBlockSize);
    const auto noise = [](qsizetype size, quint32 seed) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i) {
            seed = seed * 1664525u + 1013904223u;
            bytes[i] = char(seed >> 24);
        }
        return bytes;
    };
    const auto text = [](qsizetype size, int period) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char('a' + (i * 7 + i / period) % 26);
        return bytes;
    };
    const struct
    {
        const char *label;
        QByteArray data;
    } cases[] = {
        {"empty", QByteArray()},
        {"one block less a byte", text(block - 1, 97)},
        {"exactly one block", text(block, 89)},
        {"one block and a byte", text(block + 1, 83)},
        // The noise in the middle blocks is stored; they start at odd bit offsets.
        {"text, noise, text", text(block + 333, 79) + noise(block + 4321, 5) + text(block / 2, 71)},
        {"noise throughout", noise(2 * block + 17, 9)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QByteArray serial = zopfli.deflateInOneCall(c.data, 1);
        ASSERT_FALSE(serial.isEmpty());
        EXPECT_TRUE(zopfli.deflate(c.data, 1) == serial);
    }
}

// Images whose filtered rows span several of zopfli's blocks: the whole recompression with the
// final pass split into blocks gives the library's one-call bytes.
TEST(PngOptimizer, LargeImagesGiveTheBytesOfTheOneCall)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));
    QImage noise(760, 520, QImage::Format_RGB888);
    quint32 seed = 11;
    for (int y = 0; y < noise.height(); ++y) {
        uchar *row = noise.scanLine(y);
        for (int x = 0; x < noise.width() * 3; ++x) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = uchar(seed >> 24);
        }
    }
    // A diagonal ramp of 256 colours with a little noise, as Qt writes an indexed image.
    QImage ramp(1200, 900, QImage::Format_Indexed8);
    QList<QRgb> table;
    for (int i = 0; i < 256; ++i)
        table.append(qRgb(i, (i * 37) % 256, 255 - i));
    ramp.setColorTable(table);
    for (int y = 0; y < ramp.height(); ++y) {
        uchar *row = ramp.scanLine(y);
        for (int x = 0; x < ramp.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = uchar(x * 3 + y * 5 + (seed >> 30));
        }
    }
    // Without memory beyond what the caller holds, one trial and one block run at a time.
    ZopfliPng tight;
    ASSERT_TRUE(fixtures::zopfliLoaded(tight));
    MemoryReservoir none(0);
    tight.setReservoir(&none);
    // `concurrent`: the trials run on the pool and the final pass in blocks, not the library's
    // one call (the others end in it, with the same bytes).
    const struct
    {
        const char *label;
        QByteArray png;
        bool alsoTight;
        bool concurrent;
    } cases[] = {
        {"photo-like", qtPng(fixtures::makePhotoLikeImage(900, 600, 12).convertToFormat(QImage::Format_RGB888)), true,
         true},
        // Palette images: the final pass starts on the input's rows, which the chosen trial
        // keeps (the first three) or not (Qt's ramp).
        {"screenshot-like with alpha", ImageCodecs::writePngLossless(fixtures::makeScreenshotLikeImage(800, 520, 13)),
         false, false},
        {"palette", ImageCodecs::writePngLossy(fixtures::makeScreenshotLikeImage(1500, 1000, 14), 80), true, true},
        {"palette of one block", ImageCodecs::writePngLossy(fixtures::makeScreenshotLikeImage(900, 600, 15), 80), false,
         false},
        {"palette whose rows the trials change", qtPng(ramp), false, true},
        {"noise", qtPng(noise), false, true},
        {"flat", qtPng(fixtures::makeFlatImage(1200, 900)), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.png.isEmpty());
        const QByteArray serial = zopfli.optimizeInOneCall(c.png, 1, kKeptChunks, kKeptChunkCount);
        ASSERT_FALSE(serial.isEmpty());
        {
            const StepRecorder recorder;
            EXPECT_TRUE(zopfli.optimize(c.png, 1, kKeptChunks, kKeptChunkCount) == serial);
            if (c.concurrent) {
                EXPECT_EQ(recorder.count(ZopfliPng::Step::OneCall), 0);
                EXPECT_EQ(recorder.count(ZopfliPng::Step::LibraryFinalPass), 0);
                EXPECT_EQ(recorder.count(ZopfliPng::Step::Trial), kLibraryStrategies);
                EXPECT_GE(recorder.count(ZopfliPng::Step::FinalPass), 1);
                EXPECT_GE(recorder.count(ZopfliPng::Step::Block), 2);
                // With memory free, trials and blocks side by side.
                if (ZopfliTasks::threadCount() > 1)
                    EXPECT_GE(recorder.mostRunning(), 2);
            }
        }
        if (c.alsoTight) {
            const StepRecorder recorder;
            EXPECT_TRUE(tight.optimize(c.png, 1, kKeptChunks, kKeptChunkCount) == serial) << "one task at a time";
            EXPECT_EQ(recorder.mostRunning(), 1);
        }
    }
}

// Where the concurrent work cannot help, optimize() is the library's one call and nothing else,
// with its bytes: small pictures of every kind (rows the library may keep as they are, palettes,
// grey, alpha, 16 bits, flat pictures whose strategies tie, the output-bytes test's sources),
// filtered rows of one block, and a large flat picture whose image data is under 4 KiB.
// Small images give the library's bytes: under 4 KiB of image data its one call alone, above
// that their trials at once and the library's own final pass on rows of one block.
TEST(PngOptimizer, SmallPngsGiveTheLibrarysOneCallBytes)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));
    const struct
    {
        const char *label;
        QByteArray png;
    } cases[] = {
        {"photo-like, Qt's filters", qtPng(fixtures::makePhotoLikeImage(320, 240, 3))},
        {"screenshot-like", ImageCodecs::writePngLossless(fixtures::makeScreenshotLikeImage(400, 260, 4))},
        {"palette", ImageCodecs::writePngLossy(fixtures::makePhotoLikeImage(300, 200, 5), 80)},
        {"alpha", qtPng(fixtures::makeTestImage(200, 150, true, 6))},
        {"grey", qtPng(fixtures::makePhotoLikeImage(250, 170, 7).convertToFormat(QImage::Format_Grayscale8))},
        {"16-bit", ImageCodecs::writePngLossless(fixtures::makeTestImage(90, 70, true, 8).convertToFormat(QImage::Format_RGBA64))},
        {"flat", qtPng(fixtures::makeFlatImage(256, 256))},
        {"one pixel", qtPng(fixtures::makeTestImage(1, 1))},
        {"240 x 160 screenshot", ImageCodecs::writePngLossless(fixtures::makeScreenshotLikeImage(240, 160, 5))},
        {"96 x 80 alpha", qtPng(fixtures::makeTestImage(96, 80, true, 3))},
        {"256 x 256 RGBA", ImageCodecs::writePngLossless(fixtures::makeTestImage(256, 256, true, 9))},
        {"1200 x 900 flat", ImageCodecs::writePngLossless(fixtures::makeFlatImage(1200, 900))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.png.isEmpty());
        ASSERT_TRUE(pngRawSize(c.png) <= ZopfliPng::kBlockSize || idatBytes(c.png) < 4096 + 12);
        const QByteArray serial = zopfli.optimizeInOneCall(c.png, 3, kKeptChunks, kKeptChunkCount);
        ASSERT_FALSE(serial.isEmpty());
        const StepRecorder recorder;
        EXPECT_TRUE(zopfli.optimize(c.png, 3, kKeptChunks, kKeptChunkCount) == serial);
        if (idatBytes(c.png) < 4096 + 12) {
            EXPECT_EQ(recorder.steps(), std::vector<ZopfliPng::Step>{ZopfliPng::Step::OneCall});
        } else {
            EXPECT_EQ(recorder.count(ZopfliPng::Step::Trial), 8);
            EXPECT_EQ(recorder.count(ZopfliPng::Step::Block), 0);
            EXPECT_EQ(recorder.count(ZopfliPng::Step::OneCall) + recorder.count(ZopfliPng::Step::LibraryFinalPass), 1);
        }
    }
}

// A failed allocation in a trial, in a block or in the final pass is thrown by optimize() once
// every task has ended (AddressSanitizer reports a task that writes into the unwound call), and
// the pool works on afterwards. Four budgets: memory free for all trials at once, one trial more
// than the first worker's, a palette image whose final pass starts with the trials, and one task
// at a time.
TEST(PngOptimizer, FailedAllocationInPoolWorkIsThrownOnceEveryTaskHasEnded)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));
    ZopfliPng tight;
    ASSERT_TRUE(fixtures::zopfliLoaded(tight));
    MemoryReservoir none(0);
    tight.setReservoir(&none);
    // Filtered rows of two blocks each, in RGB: smooth ramps of more colours than a palette holds,
    // and a photograph, which a reservoir of one trial's memory keeps from holding all trials.
    QImage ramps(900, 600, QImage::Format_RGB888);
    for (int y = 0; y < ramps.height(); ++y) {
        uchar *row = ramps.scanLine(y);
        for (int x = 0; x < ramps.width(); ++x) {
            row[3 * x] = uchar(x * 255 / (ramps.width() - 1));
            row[3 * x + 1] = uchar(y * 255 / (ramps.height() - 1));
            row[3 * x + 2] = uchar((x * y) >> 7);
        }
    }
    const QByteArray screen = qtPng(ramps);
    const QByteArray rgb = qtPng(fixtures::makePhotoLikeImage(900, 600, 12).convertToFormat(QImage::Format_RGB888));
    const QByteArray palette = ImageCodecs::writePngLossy(fixtures::makeScreenshotLikeImage(1500, 1000, 14), 80);
    ASSERT_GT(pngRawSize(rgb), ZopfliPng::kBlockSize);
    ASSERT_GT(pngRawSize(screen), ZopfliPng::kBlockSize);
    ASSERT_GT(pngRawSize(palette), ZopfliPng::kBlockSize);
    ZopfliPng oneTrialMore;
    ASSERT_TRUE(fixtures::zopfliLoaded(oneTrialMore));
    MemoryReservoir oneTrial(stepMemory(rgb).trial);
    oneTrialMore.setReservoir(&oneTrial);
    using Step = ZopfliPng::Step;
    const struct
    {
        const char *label;
        const ZopfliPng &zopfli;
        const QByteArray &png;
        Step failing;
    } cases[] = {
        {"all trials at once", zopfli, screen, Step::Trial},
        {"all trials at once", zopfli, screen, Step::Block},
        {"all trials at once", zopfli, screen, Step::FinalPass},
        {"all trials at once", zopfli, screen, Step::Measure},
        {"one trial more", oneTrialMore, rgb, Step::Block},
        {"one trial more", oneTrialMore, rgb, Step::FinalPass},
        {"palette", zopfli, palette, Step::Trial},
        {"palette", zopfli, palette, Step::Block},
        // Its final pass starts while the trials run.
        {"palette", zopfli, palette, Step::FinalPass},
        {"one task at a time", tight, rgb, Step::Trial},
        {"one task at a time", tight, rgb, Step::Block},
        {"one task at a time", tight, rgb, Step::FinalPass},
    };
    std::map<const QByteArray *, QByteArray> serial;
    for (const QByteArray *png : {&rgb, &screen, &palette})
        serial[png] = zopfli.optimizeInOneCall(*png, 1, kKeptChunks, kKeptChunkCount);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", failing in a " + ZopfliPng::stepName(c.failing));
        const StepRecorder recorder(c.failing);
        EXPECT_THROW(c.zopfli.optimize(c.png, 1, kKeptChunks, kKeptChunkCount), std::bad_alloc);
        EXPECT_GE(recorder.count(c.failing), 1);
    }
    // Afterwards each budget gives the one call's bytes; where fewer trials than all run at once
    // a measurement comes before the last trial starts.
    for (const auto &c : {cases[0], cases[4], cases[6], cases[9]}) {
        SCOPED_TRACE(c.label);
        const StepRecorder recorder;
        EXPECT_TRUE(c.zopfli.optimize(c.png, 1, kKeptChunks, kKeptChunkCount) == serial[&c.png]);
        const std::vector<Step> steps = recorder.steps();
        const auto lastTrial = std::find(steps.rbegin(), steps.rend(), Step::Trial).base();
        const bool measuredEarly = std::find(steps.begin(), lastTrial, Step::Measure) != lastTrial;
        const std::string_view label(c.label);
        if (label != "palette" && label != "all trials at once")
            EXPECT_TRUE(measuredEarly);
    }
    // Through the facade the failure is its error, not an exception.
    const StepRecorder recorder(Step::Block);
    QString error;
    QByteArray out;
    EXPECT_NO_THROW(out = ImageCodecs::postOptimizePng(rgb, 1, {}, &error));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(error.toStdString(), "Not enough memory to compress this image");
    EXPECT_NO_THROW(out = ImageCodecs::optimizePngWithZopfli(rgb, 15));
    EXPECT_EQ(out, rgb) << "without an error to report, the input is kept";
}

// The smallest picture the concurrent work takes: image data above 4 KiB, filtered rows of two
// blocks.
QByteArray smallestConcurrentPng()
{
    return qtPng(fixtures::makePhotoLikeImage(600, 600, 21).convertToFormat(QImage::Format_RGB888));
}

// Cancel raised at each kind of step: the call gives nothing, no task runs on when it returns,
// no later kind of step starts, and neither of the library's own calls stands in. With memory
// free and on none beyond the first worker's, and through the facade.
TEST(PngOptimizer, CancelBetweenStepsEndsTheWorkWithNothing)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));
    const QByteArray png = smallestConcurrentPng();
    ASSERT_GT(pngRawSize(png), ZopfliPng::kBlockSize);
    ZopfliPng measured;
    ASSERT_TRUE(fixtures::zopfliLoaded(measured));
    MemoryReservoir none(0);
    measured.setReservoir(&none);
    using Step = ZopfliPng::Step;
    // A step of a kind before the cancelled one may still start: the final pass starts its
    // blocks, a trial measures itself in the same task.
    const auto later = [](Step cancelled, Step step) {
        const auto phase = [](Step s) { return s == Step::Trial || s == Step::Measure ? 0 : s == Step::FinalPass ? 1 : 2; };
        return phase(step) > phase(cancelled) && !(cancelled == Step::FinalPass && step == Step::Block);
    };
    const struct
    {
        const char *label;
        const ZopfliPng &zopfli;
        Step cancelling;
    } cases[] = {
        {"memory free", zopfli, Step::Trial},
        {"memory free", zopfli, Step::Measure},
        {"memory free", zopfli, Step::FinalPass},
        {"memory free", zopfli, Step::Block},
        {"no memory beyond the first worker's", measured, Step::Trial},
        {"no memory beyond the first worker's", measured, Step::Measure},
        {"no memory beyond the first worker's", measured, Step::Block},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", cancelled in a " + ZopfliPng::stepName(c.cancelling));
        const StepRecorder recorder(c.cancelling, StepRecorder::Action::Cancel);
        const QByteArray out = c.zopfli.optimize(png, 1, kKeptChunks, kKeptChunkCount, &StepRecorder::cancelled);
        EXPECT_TRUE(out.isEmpty());
        EXPECT_EQ(ZopfliTasks::runningTasks(), 0);
        EXPECT_TRUE(StepRecorder::cancelled());
        for (const Step step : recorder.stepsAfterCancel()) {
            EXPECT_FALSE(later(c.cancelling, step)) << ZopfliPng::stepName(step);
            EXPECT_NE(step, Step::OneCall);
            EXPECT_NE(step, Step::LibraryFinalPass);
        }
    }
    const StepRecorder recorder(Step::Trial, StepRecorder::Action::Cancel);
    EXPECT_TRUE(ImageCodecs::postOptimizePng(png, 1, &StepRecorder::cancelled).isEmpty());
    EXPECT_EQ(ZopfliTasks::runningTasks(), 0);
    EXPECT_EQ(recorder.count(Step::Block), 0);
}

// A joined stream that does not inflate to its input is never used: the library's own call
// stands in, with its bytes.
TEST(PngOptimizer, AJoinThatDoesNotInflateToItsInputGivesWayToTheLibrary)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));
    struct Corruption
    {
        Corruption()
        {
            ZopfliPng::setJoinHook([](QByteArray *stream) {
                if (stream->size() > 100)
                    (*stream)[stream->size() / 2] = char((*stream)[stream->size() / 2] ^ 0x10);
            });
        }
        ~Corruption() { ZopfliPng::setJoinHook(nullptr); }
    } corruption;
    QByteArray data(qsizetype(ZopfliPng::kBlockSize) + 4096, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char('a' + (i * 7 + i / 89) % 26);
    {
        const StepRecorder recorder;
        EXPECT_TRUE(zopfli.deflate(data, 1) == zopfli.deflateInOneCall(data, 1));
        EXPECT_EQ(recorder.count(ZopfliPng::Step::Block), 2);
        EXPECT_EQ(recorder.count(ZopfliPng::Step::OneCall), 1);
    }
    const QByteArray png = smallestConcurrentPng();
    const StepRecorder recorder;
    EXPECT_TRUE(zopfli.optimize(png, 1, kKeptChunks, kKeptChunkCount)
                == zopfli.optimizeInOneCall(png, 1, kKeptChunks, kKeptChunkCount));
    EXPECT_GE(recorder.count(ZopfliPng::Step::Block), 2);
    EXPECT_GE(recorder.count(ZopfliPng::Step::LibraryFinalPass), 1);
}

// The pool runs on the cores the process may use, not on every processor of the machine.
TEST(PngOptimizer, ThePoolKeepsToTheProcessorsTheProcessMayUse)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 3)
        GTEST_SKIP() << "needs three processors";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    const int threads = ZopfliTasks::threadCount();
    const QByteArray png = smallestConcurrentPng();
    const StepRecorder recorder;
    const QByteArray out = zopfli.optimize(png, 1, kKeptChunks, kKeptChunkCount);
    sched_setaffinity(0, sizeof(allowed), &allowed);
    EXPECT_EQ(threads, 2);
    EXPECT_FALSE(out.isEmpty());
    EXPECT_EQ(recorder.count(ZopfliPng::Step::OneCall), 0);
    EXPECT_LE(recorder.mostRunning(), 2);
}

// A batch of PNG sources written losslessly as PNG at optimisation level 1 into outDir.
struct LosslessBatch
{
    LosslessBatch(const QStringList &sources, const QString &outDir)
    {
        compression.setCompressionMode(CompressionSettings::Lossless);
        compression.setOutputFormat(CompressionSettings::SameAsSource);
        compression.setOptimizationLevel(1);
        output.setDirPath(outDir);
        QList<QUrl> urls;
        for (const QString &source : sources)
            urls.append(QUrl::fromLocalFile(source));
        model.insertImages(0, urls, {});
        engine.setModel(&model);
        engine.setSettings(&compression, &resize, &output);
    }

    CompressionSettings compression;
    ResizeSettings resize;
    OutputSettings output;
    ImagesModel model;
    CompressionEngine engine;
};

// A batch cancelled while the optimiser runs its blocks: the item is not written and returns to
// waiting.
TEST(PngOptimizer, CancelledBatchStopsTheOptimiserAndWritesNothing)
{
    ASSERT_TRUE(fixtures::zopfliLoaded(ZopfliPng::shared()));
    fixtures::useTemporaryHome();
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(fixtures::writeFile(source, smallestConcurrentPng()));
    LosslessBatch batch({source}, dir.filePath(QStringLiteral("out")));
    ImagesModel &model = batch.model;
    CompressionEngine &engine = batch.engine;
    static CompressionEngine *s_engine = nullptr;
    static std::atomic_int s_blocks{0};
    s_engine = &engine;
    s_blocks = 0;
    struct Hook
    {
        Hook()
        {
            ZopfliPng::setStepHook([](ZopfliPng::Step step) {
                if (step == ZopfliPng::Step::Block && s_blocks++ == 0)
                    s_engine->cancel();
            });
        }
        ~Hook() { ZopfliPng::setStepHook(nullptr); }
    } hook;
    QSignalSpy finished(&engine, &CompressionEngine::finished);
    engine.compressIndices({0});
    ASSERT_TRUE(finished.wait(waits::kCeilingMs));
    EXPECT_GE(s_blocks.load(), 1);
    EXPECT_EQ(model.get(0)->status(), ImageSettings::Ready);
    EXPECT_TRUE(model.get(0)->outputPath().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("out/photo.png"))));
}

// The item whose PNG optimisation runs out of memory fails with that message, and the batch
// goes on: the next item is written.
TEST(PngOptimizer, OutOfMemoryInPoolWorkFailsTheItemWithAClearError)
{
    ASSERT_TRUE(fixtures::zopfliLoaded(ZopfliPng::shared()));
    fixtures::useTemporaryHome();
    QTemporaryDir dir;
    const QString large = dir.filePath(QStringLiteral("large.png"));
    const QString small = dir.filePath(QStringLiteral("small.png"));
    ASSERT_TRUE(fixtures::writeFile(
        large, qtPng(fixtures::makePhotoLikeImage(900, 600, 12).convertToFormat(QImage::Format_RGB888))));
    // Under 4 KiB of image data: the library's one call, which the failing step does not reach.
    ASSERT_TRUE(fixtures::writeFile(small, uncompressedPng(fixtures::makeTestImage(24, 16, true))));
    using Step = ZopfliPng::Step;
    for (const Step failing : {Step::Trial, Step::Block, Step::FinalPass}) {
        SCOPED_TRACE(ZopfliPng::stepName(failing));
        LosslessBatch batch({large, small}, dir.filePath(QStringLiteral("out-%1").arg(int(failing))));
        ImagesModel &model = batch.model;
        CompressionEngine &engine = batch.engine;
        const StepRecorder recorder(failing);
        QSignalSpy finished(&engine, &CompressionEngine::finished);
        engine.compressIndices({0, 1});
        ASSERT_TRUE(finished.wait(waits::kCeilingMs));
        ImageSettings *largeItem = model.get(0);
        ImageSettings *smallItem = model.get(1);
        EXPECT_EQ(largeItem->status(), ImageSettings::Error);
        EXPECT_EQ(largeItem->errorMessage().toStdString(), "Not enough memory to compress this image");
        EXPECT_TRUE(largeItem->outputPath().isEmpty());
        EXPECT_EQ(smallItem->status(), ImageSettings::Done) << smallItem->errorMessage().toStdString();
        EXPECT_EQ(engine.failedCount(), 1);
        EXPECT_EQ(engine.succeededCount(), 1);
    }
}

TEST(PngOptimizer, WithoutZopfliTheLibdeflateResultIsKept)
{
    const ZopfliPng missing("libzopflipng-absent.so.1");
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_FALSE(missing.errorString().isEmpty());

    const QImage photo = fixtures::makeTestImage(48, 32, true);
    EXPECT_TRUE(missing.optimize(ImageCodecs::writePngLossless(photo), 15, kKeptChunks, kKeptChunkCount).isEmpty());
    const QByteArray loose = uncompressedPng(photo);
    const QByteArray out = optimizeWithZopfli(missing, loose, 15);
    EXPECT_EQ(out, ImageCodecs::optimizePngWithDeflate(loose, 12));
    EXPECT_LT(out.size(), loose.size());
    expectValidPngOf(out, photo);
    // Nothing to gain: the input itself.
    EXPECT_EQ(optimizeWithZopfli(missing, out, 15), out);
    EXPECT_EQ(optimizeWithZopfli(missing, "not a png", 15), QByteArray("not a png"));
}

TEST(PngOptimizer, EstimateOfASmallImageIsTheFullZopfliRun)
{
    ASSERT_TRUE(fixtures::zopfliLoaded());
    const QByteArray png = ImageCodecs::writePngLossless(fixtures::makeTestImage(300, 200));
    EXPECT_EQ(ImageCodecs::estimatePostOptimizedPngSize(png, 1, 1.0, {}),
              ImageCodecs::optimizePngWithZopfli(png, 15).size());
    // 20 times the pixels: 4.8 MB of raw data cut level 1 to 5 iterations.
    EXPECT_EQ(ImageCodecs::estimatePostOptimizedPngSize(png, 1, 20.0, {}),
              ImageCodecs::optimizePngWithZopfli(png, 5).size());
    EXPECT_EQ(ImageCodecs::estimatePostOptimizedPngSize("not a png", 2, 1.0, {}), 9);
}

TEST(PngOptimizer, CancelledEstimateGivesMinusOneFromLevelOne)
{
    ASSERT_TRUE(fixtures::zopfliLoaded());
    const QByteArray png = ImageCodecs::writePngLossless(fixtures::makeTestImage(400, 300));
    int polls = 0;
    const auto cancelled = [&polls] {
        ++polls;
        return true;
    };
    EXPECT_EQ(ImageCodecs::estimatePostOptimizedPngSize(png, 0, 1.0, cancelled),
              ImageCodecs::postOptimizePng(png, 0).size());
    EXPECT_EQ(polls, 0);
    for (int level : {1, 3})
        EXPECT_EQ(ImageCodecs::estimatePostOptimizedPngSize(png, level, 1.0, cancelled), -1);
}

TEST(PngOptimizer, EstimateFromACropLandsNearTheRealSize)
{
    ASSERT_TRUE(fixtures::zopfliLoaded());
    const QImage photo = fixtures::makeTestImage(640, 240, false, 4, QImage::Format_RGB32);
    // The size factor stands for an image 100 times larger, which cuts level 1's iterations and
    // keeps the real run short; both runs use the same count.
    constexpr double kSizeFactor = 100.0;
    const struct
    {
        const char *name;
        QByteArray png;
        double tolerance;
    } cases[] = {
        {"photo", ImageCodecs::writePngLossless(photo), 0.03},
        {"palette photo", ImageCodecs::writePngLossy(photo, 80), 0.03},
        {"flat", ImageCodecs::writePngLossless(fixtures::makeFlatImage(400, 200)), 0.05},
    };
    struct Sizes
    {
        qint64 estimate;
        qint64 real;
    };
    std::vector<std::future<Sizes>> runs;
    for (const auto &c : cases)
        runs.push_back(std::async(std::launch::async, [&png = c.png, kSizeFactor] {
            const int iterations = cutIterations(zopfliIterations(1), qint64(pngRawSize(png) * kSizeFactor));
            return Sizes{ImageCodecs::estimatePostOptimizedPngSize(png, 1, kSizeFactor, {}),
                         ImageCodecs::optimizePngWithZopfli(png, iterations).size()};
        }));
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto &c = cases[i];
        const Sizes sizes = runs[i].get();
        const double error = double(sizes.estimate - sizes.real) / double(sizes.real);
        RecordProperty(std::string(c.name) + "_estimate_error_percent", std::to_string(100.0 * error));
        std::printf("%s: input %lld B, estimate %lld B, real %lld B, error %+.2f %%\n", c.name,
                    (long long)c.png.size(), (long long)sizes.estimate, (long long)sizes.real, 100.0 * error);
        EXPECT_NEAR(error, 0.0, c.tolerance) << c.name;
    }
}

// What a caller knows of its own encodings changes no figure: the writer's output is taken as
// its own baseline, and a zopfli share measured beforehand on the same crop is the one the
// estimate would measure. A crop quantised on its own, as the preview encodes it ahead of the
// whole, saves about what the whole's crop saves.
TEST(PngOptimizer, EstimateHintsOfTheWritersOwnOutputGiveTheSameFigure)
{
    ASSERT_TRUE(fixtures::zopfliLoaded());
    const QImage photo = fixtures::makeTestImage(640, 400, false, 6, QImage::Format_RGB32);
    constexpr double kSizeFactor = 40.0;
    const struct
    {
        const char *name;
        QByteArray png;
        QByteArray ownCrop;
    } cases[] = {
        {"photo", ImageCodecs::writePngLossless(photo), {}},
        {"photo with alpha", ImageCodecs::writePngLossless(fixtures::makeTestImage(500, 400, true, 2)), {}},
        {"palette photo", ImageCodecs::writePngLossy(photo, 60),
         ImageCodecs::writePngLossy(ImageCodecs::pngEstimateCrop(photo), 60)},
        {"flat", ImageCodecs::writePngLossless(fixtures::makeFlatImage(600, 360)), {}},
    };
    std::vector<std::future<void>> runs;
    for (const auto &c : cases)
        runs.push_back(std::async(std::launch::async, [&c, kSizeFactor] {
            const QImage crop = ImageCodecs::pngEstimateCrop(QImage::fromData(c.png, "PNG"));
            ASSERT_FALSE(crop.isNull()) << c.name;
            const QByteArray cropPng = ImageCodecs::writePngLossless(crop);
            const double cropFactor = kSizeFactor * double(pngRawSize(c.png)) / double(pngRawSize(cropPng));
            const double share = ImageCodecs::pngZopfliShare(cropPng, 1, cropFactor, {});
            ASSERT_GT(share, 0.0) << c.name;
            ASSERT_LE(share, 1.0) << c.name;
            const qint64 plain = ImageCodecs::estimatePostOptimizedPngSize(c.png, 1, kSizeFactor, {});
            EXPECT_EQ(ImageCodecs::estimatePostOptimizedPngSize(c.png, 1, kSizeFactor, {}, {true, -1}), plain) << c.name;
            EXPECT_EQ(ImageCodecs::estimatePostOptimizedPngSize(c.png, 1, kSizeFactor, {}, {true, share}), plain)
                << c.name;
            if (!c.ownCrop.isEmpty()) {
                const double own = ImageCodecs::pngZopfliShare(c.ownCrop, 1, cropFactor, {});
                std::printf("%s: share of the whole's crop %.4f, of the crop quantised alone %.4f\n", c.name, share, own);
                EXPECT_NEAR(own, share, 0.02) << c.name;
            }
        }));
    for (auto &run : runs)
        run.get();
    EXPECT_EQ(ImageCodecs::pngZopfliShare(QByteArray(), 1, 1.0, {}), -1);
    EXPECT_EQ(ImageCodecs::pngZopfliShare(cases[0].png, 0, 1.0, {}), -1);
    EXPECT_EQ(ImageCodecs::pngZopfliShare(cases[0].png, 1, 1.0, [] { return true; }), -1);
}
