// encodeOne and memory: sources passed through losslessly are proved to decode without decoding
// their pixels, and every image is held to a memory budget counted before it is decoded.

#include "engine/CompressionEngine.h"

#include "codecs/MemoryBudget.h"
#include "engine/ResizeSettings.h"

#include "EncodeTestSupport.h"
#include "Fixtures.h"
#include "UntrustedFiles.h"
#include "Waits.h"

#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

using namespace encodetest;
using namespace fixtures;

namespace {

SettingsSnapshot snapshotFor(int mode, int outputFormat = CompressionSettings::SameAsSource, int level = 0)
{
    SettingsSnapshot s;
    s.compressionMode = mode;
    s.outputFormat = outputFormat;
    s.quality = 80;
    s.optimizationLevel = level;
    s.keepMetadata = false;
    return s;
}

QString loadImageError(const QString &path)
{
    QString error;
    ImageCodecs::loadImage(path, &error);
    return error;
}

const QRegularExpression kBudgetMessage(QStringLiteral(
    "^Image too large: (\\d+) MP \\(maximum (\\d+) MP\\) - (turn on Resize|resize it smaller|shrink it elsewhere)$"));

// Waits, up to the ceiling, until `count` threads wait in the reservoir.
bool waitForWaiters(const MemoryReservoir &reservoir, int count)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waits::kCeilingMs);
    while (reservoir.waiting() != count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class EncodeMemoryTest : public ::testing::Test
{
protected:
    // The reservoir of a machine of 8 GB, whatever this one has: the claims below are sized for
    // it. Set before the engine exists.
    struct Reservoir
    {
        Reservoir() { MemoryReservoir::process().setCapacity(qint64(2) << 30); }
    } reservoir;
    // A source file of these bytes in the test's folder.
    QString source(const QString &name, const QByteArray &bytes)
    {
        EXPECT_TRUE(dir.isValid() && writeFile(dir.filePath(name), bytes));
        return dir.filePath(name);
    }

    QTemporaryDir dir;
    CompressionEngine engine;
    const QImage photo = makePhotoLikeImage(200, 150, 9).convertToFormat(QImage::Format_RGB32);
};

} // namespace

// ---- Sources passed through losslessly

TEST_F(EncodeMemoryTest, ALosslessPassThroughProvesTheSourceDecodesWithoutDecodingItsPixels)
{
    const QByteArray png = qtEncoded(photo, "png");
    const QByteArray jpeg = qtEncoded(photo, "jpeg", 92);
    SettingsSnapshot resizing = snapshotFor(CompressionSettings::Lossless);
    resizing.resizeEnabled = true;
    resizing.resizeMode = ResizeSettings::LongSide;
    resizing.resizeSize = 4000; // larger than the image: nothing is resized, but only the pixels can tell
    struct Case
    {
        const char *name;
        const char *file;
        QByteArray bytes;
        SettingsSnapshot snapshot;
        int fullDecodes;
        QByteArray expected; // empty: not a pass-through
    };
    const Case cases[] = {
        {"PNG, level 0", "a.png", png, snapshotFor(CompressionSettings::Lossless), 0, ImageCodecs::postOptimizePng(png, 0)},
        {"PNG, level 1", "b.png", png, snapshotFor(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 1),
         0, ImageCodecs::postOptimizePng(png, 1)},
        {"PNG to PNG", "c.png", png, snapshotFor(CompressionSettings::Lossless, CompressionSettings::PNG), 0,
         ImageCodecs::postOptimizePng(png, 0)},
        {"JPEG", "d.jpg", jpeg, snapshotFor(CompressionSettings::Lossless), 0, ImageCodecs::optimizeJpegLossless(jpeg, true)},
        {"PNG re-encoded at a quality", "e.png", png, snapshotFor(CompressionSettings::Auto), 1, {}},
        {"PNG with a resize set", "f.png", png, resizing, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = source(c.file, c.bytes);
        const int before = ImageCodecs::fullDecodeCount();
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, c.snapshot);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(ImageCodecs::fullDecodeCount() - before, c.fullDecodes);
        if (!c.expected.isEmpty())
            EXPECT_TRUE(r.data == c.expected) << "the pass-through wrote other bytes";
    }
}

TEST_F(EncodeMemoryTest, ABrokenPngPassedThroughFailsWithTheDecodersMessage)
{
    const QByteArray png = qtEncoded(photo, "png");
    const qsizetype data = png.indexOf("IDAT") + 4;
    QByteArray badCrc = png;
    badCrc[data + 40] = char(badCrc[data + 40] ^ 0x10);
    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"image data changed under its CRC", badCrc},
        {"cut in the image data", png.left(data + 200)},
        {"end chunk missing", png.chopped(12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = source(QStringLiteral("broken.png"), c.bytes);
        const QString expected = loadImageError(path);
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, snapshotFor(CompressionSettings::Lossless));
        EXPECT_EQ(r.ok, expected.isEmpty()) << "the pass-through and the decoder disagree";
        EXPECT_EQ(r.error, expected);
    }
}

// ---- The memory budget

TEST_F(EncodeMemoryTest, SmallFilesClaimingHugeSizesAreRefusedBeforeDecoding)
{
    struct Case
    {
        const char *name;
        const char *file;
        QByteArray bytes;
        // Passed through losslessly, a JPEG (its coefficients) or a WebP (its pixels) of that size
        // fits the budget; a PNG the optimiser reworks, and an SVG becomes a JPEG.
        bool losslessRefused;
        qint64 claimedPixels;
    };
    const Case cases[] = {
        {"JPEG of 64 x 48 pixels, 22000 x 22000", "claim.jpg", jpegClaiming(QSize(22000, 22000)), false, 22000LL * 22000},
        {"SVG, 22000 x 22000", "claim.svg", svgClaiming(QSize(22000, 22000)), true, 22000LL * 22000},
        {"PNG with one row, 20000 x 20000", "claim.png", pngClaiming(QSize(20000, 20000)), true, 20000LL * 20000},
        {"WebP of 16 x 16 pixels, 16383 x 16383, the largest WebP there is", "claim.webp",
         webpClaiming(QSize(16383, 16383)), false, 16383LL * 16383},
    };
    // The settings of a first start: the similarity search, the source's format, optimisation level 1.
    const SettingsSnapshot defaults = snapshotFor(CompressionSettings::SmartLossy, CompressionSettings::SameAsSource, 1);
    for (const Case &c : cases) {
        ASSERT_FALSE(c.bytes.isEmpty()) << c.name;
        ASSERT_LT(c.bytes.size(), 4096) << c.name;
        const QString path = source(c.file, c.bytes);
        if (QFileInfo(path).suffix() == QLatin1String("svg") && !QImageReader(path).canRead())
            continue; // no SVG plug-in in this Qt
        QList<SettingsSnapshot> settings{defaults, snapshotFor(CompressionSettings::Auto)};
        if (c.losslessRefused)
            settings.append(snapshotFor(CompressionSettings::Lossless));
        // In a process of its own whose memory is bounded well below one decoded copy: a refusal
        // that came after an allocation would fail there, or crash.
        QList<std::function<QByteArray()>> bodies;
        for (const SettingsSnapshot &s : settings)
            bodies.append([this, path, s] { return engine.encodeOne(path, s).error.toUtf8(); });
        const QList<untrusted::Outcome> outcomes = untrusted::runBounded(bodies, waits::kCeilingMs);
        ASSERT_EQ(outcomes.size(), settings.size());
        for (qsizetype i = 0; i < settings.size(); ++i) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(settings[i].compressionMode));
            ASSERT_TRUE(outcomes[i].finished);
            ASSERT_FALSE(outcomes[i].crashed);
            const QString error = QString::fromUtf8(outcomes[i].output);
            const QRegularExpressionMatch m = kBudgetMessage.match(error);
            ASSERT_TRUE(m.hasMatch()) << error.toStdString();
            // The image's pixels, and fewer as the most the budget lets through.
            EXPECT_EQ(m.captured(1).toLongLong(), (c.claimedPixels + 500000) / 1000000);
            EXPECT_LT(m.captured(2).toLongLong(), m.captured(1).toLongLong());
        }
        // And in this process, the whole result.
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, defaults);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.data.isEmpty());
        EXPECT_EQ(r.originalSize, c.bytes.size());
    }
}

TEST_F(EncodeMemoryTest, AnImageJustInsideItsBudgetIsCompressedAndOneJustOutsideIsRefused)
{
    const QImage picture = makePhotoLikeImage(640, 480, 4).convertToFormat(QImage::Format_RGB32);
    // A palette holds this one.
    const QImage screen = makeScreenshotLikeImage(640, 480, 4);
    struct Case
    {
        const char *name;
        const char *file;
        QByteArray bytes;
        SettingsSnapshot snapshot;
    };
    const Case cases[] = {
        {"JPEG, similarity search", "a.jpg", qtEncoded(picture, "jpeg", 92), snapshotFor(CompressionSettings::SmartLossy)},
        {"JPEG to WebP", "b.jpg", qtEncoded(picture, "jpeg", 92), snapshotFor(CompressionSettings::Auto, CompressionSettings::WebP)},
        {"PNG to palette PNG", "c.png", qtEncoded(screen, "png"), snapshotFor(CompressionSettings::Auto)},
        {"JPEG passed through", "d.jpg", qtEncoded(picture, "jpeg", 92), snapshotFor(CompressionSettings::Lossless)},
        {"PNG passed through", "e.png", qtEncoded(picture, "png"), snapshotFor(CompressionSettings::Lossless)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = source(c.file, c.bytes);
        const CompressionEngine::EncodeResult unlimited = engine.encodeOne(path, c.snapshot);
        ASSERT_TRUE(unlimited.ok) << unlimited.error.toStdString();

        // The smallest reservoir that lets the image through, by bisection over its capacity.
        MemoryReservoir &reservoir = MemoryReservoir::process();
        qint64 refused = 0;
        qint64 enough = qint64(2) << 30;
        while (enough - refused > 1) {
            const qint64 mid = refused + (enough - refused) / 2;
            reservoir.setCapacity(mid);
            (CompressionEngine::sizeRefusal(path, c.snapshot).isEmpty() ? enough : refused) = mid;
        }
        ASSERT_GT(refused, 0);

        reservoir.setCapacity(enough);
        const CompressionEngine::EncodeResult inside = engine.encodeOne(path, c.snapshot);
        ASSERT_TRUE(inside.ok) << inside.error.toStdString();
        EXPECT_TRUE(inside.data == unlimited.data);

        reservoir.setCapacity(enough - 1);
        const CompressionEngine::EncodeResult outside = engine.encodeOne(path, c.snapshot);
        EXPECT_FALSE(outside.ok);
        EXPECT_TRUE(kBudgetMessage.match(outside.error).hasMatch()) << outside.error.toStdString();
        EXPECT_EQ(outside.error, CompressionEngine::sizeRefusal(path, c.snapshot));
        reservoir.setCapacity(qint64(2) << 30);
    }
}

// ---- The process's reservoir

// An item takes its share of the process's reservoir, what the engine counts its pipeline to hold,
// once its header is read and before any pixel buffer exists, and holds it until it is encoded.
// While the memory is held elsewhere the item waits; a cancel ends the wait, and nothing is decoded.
TEST_F(EncodeMemoryTest, AnItemTakesItsShareBeforeDecodingWaitsForItAndACancelEndsTheWait)
{
    MemoryReservoir &reservoir = MemoryReservoir::process();
    const QString path = source("a.jpg", qtEncoded(photo, "jpeg", 92));
    const SettingsSnapshot toWebP = snapshotFor(CompressionSettings::Auto, CompressionSettings::WebP);
    const qint64 need = CompressionEngine::pipelineMemory(path, toWebP, photo.size(), QImage::Format_RGBA8888,
                                                          ImageCodecs::readExifOrientation(path), false);
    ASSERT_GT(need, MemoryBudget::imageBytes(photo.size(), QImage::Format_RGBA8888));

    reservoir.resetPeak();
    ASSERT_TRUE(engine.encodeOne(path, toWebP).ok);
    EXPECT_EQ(reservoir.peakHeld(), need);
    EXPECT_EQ(reservoir.held(), 0);

    struct Case
    {
        const char *name;
        bool cancel;
    };
    for (const Case c : {Case{"memory given back", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(c.name);
        // All but a byte less than the item's share is held elsewhere.
        MemoryReservoir::Share elsewhere = reservoir.tryAcquire(reservoir.capacity() - need + 1);
        ASSERT_TRUE(elsewhere.isValid());
        std::future<std::pair<CompressionEngine::EncodeResult, int>> item = std::async(std::launch::async, [&] {
            const int decodes = ImageCodecs::fullDecodeCount();
            CompressionEngine::EncodeResult r = engine.encodeOne(path, toWebP);
            return std::make_pair(std::move(r), ImageCodecs::fullDecodeCount() - decodes);
        });
        ASSERT_TRUE(waitForWaiters(reservoir, 1));
        if (c.cancel)
            engine.cancel();
        else
            elsewhere.release();
        const auto [result, decodes] = item.get();
        EXPECT_EQ(result.ok, !c.cancel) << result.error.toStdString();
        EXPECT_EQ(decodes, c.cancel ? 0 : 1);
        EXPECT_EQ(reservoir.waiting(), 0);
        elsewhere.release();
        EXPECT_EQ(reservoir.held(), 0);
    }
}

// ---- The refusal as the row shows it

// An image the batch refuses as too large, by its pixels or by the memory its pipeline would hold,
// has one message: its size, the most the batch takes in its place with these settings (checked
// against claims just within and just above it), and what the user can do. The engine's check from
// the header gives the same text as the item.
TEST_F(EncodeMemoryTest, AnImageTooLargeIsRefusedWithOneMessageThatSaysWhatToDo)
{
    SettingsSnapshot toAvif = snapshotFor(CompressionSettings::Auto, CompressionSettings::AVIF);
    SettingsSnapshot resizedToAvif = toAvif;
    resizedToAvif.resizeEnabled = true;
    resizedToAvif.resizeMode = ResizeSettings::LongSide;
    resizedToAvif.resizeSize = 19000;
    struct Case
    {
        const char *name;
        const char *file;
        QSize claim;
        SettingsSnapshot snapshot;
        qint64 reservoirBytes;
        QString message; // %1: the maximum, when it is the memory's
    };
    const QString photoMessage = QStringLiteral("Image too large: 400 MP (maximum %1 MP) - ");
    const Case cases[] = {
        {"a 749 MP JPEG", "tall.jpg", QSize(22500, 33300), snapshotFor(CompressionSettings::SmartLossy),
         qint64(2) << 30, "Image too large: 749 MP (maximum 512 MP) - shrink it elsewhere"},
        {"an 839 MP PNG", "tall.png", QSize(25200, 33300), snapshotFor(CompressionSettings::SmartLossy),
         qint64(2) << 30, "Image too large: 839 MP (maximum 512 MP) - shrink it elsewhere"},
        {"a 400 MP PNG to AVIF", "wide.png", QSize(20000, 20000), toAvif, qint64(2) << 30,
         photoMessage + "turn on Resize"},
        {"the same resized too little", "wide.png", QSize(20000, 20000), resizedToAvif, qint64(2) << 30,
         photoMessage + "resize it smaller"},
        {"the same whose decode alone would pass the reservoir", "wide.png", QSize(20000, 20000), toAvif,
         qint64(1) << 30, photoMessage + "shrink it elsewhere"},
    };
    MemoryReservoir &reservoir = MemoryReservoir::process();
    const auto claiming = [](const char *file, const QSize &size) {
        return QByteArray(file).endsWith(".png") ? pngClaiming(size) : jpegClaiming(size);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reservoir.setCapacity(c.reservoirBytes);
        const QString path = source(c.file, claiming(c.file, c.claim));
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, c.snapshot);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, CompressionEngine::sizeRefusal(path, c.snapshot));
        if (!c.message.contains(QLatin1String("%1"))) {
            EXPECT_EQ(r.error, c.message);
            continue;
        }
        const QRegularExpressionMatch m = kBudgetMessage.match(r.error);
        ASSERT_TRUE(m.hasMatch()) << r.error.toStdString();
        const qint64 maximum = m.captured(2).toLongLong();
        EXPECT_EQ(r.error, c.message.arg(maximum));
        ASSERT_GT(maximum, 0);
        // Square claims of at most the maximum, and of more than one megapixel above it.
        const int within = int(std::floor(std::sqrt(double(maximum) * 1e6)));
        const int above = int(std::ceil(std::sqrt(double(maximum + 1) * 1e6)));
        EXPECT_EQ(CompressionEngine::sizeRefusal(source(c.file, claiming(c.file, QSize(within, within))), c.snapshot),
                  QString());
        EXPECT_NE(CompressionEngine::sizeRefusal(source(c.file, claiming(c.file, QSize(above, above))), c.snapshot),
                  QString());
    }
    reservoir.setCapacity(qint64(2) << 30);
}

// A PNG is admitted at what the optimiser's least work at once holds (one filter trial, as
// bench_Png's BM_PngStepMemory measures it: its decode and 6 bytes a pixel of a palette image,
// 13.5 of an RGB photo, 42 of 16-bit RGBA), whether it passes through or is written anew; and
// its header's format reaches the budget of a pass-through.
TEST_F(EncodeMemoryTest, APngIsAdmittedAtWhatTheOptimisersLeastWorkHolds)
{
    struct Case
    {
        const char *name;
        QImage::Format format;
        SettingsSnapshot snapshot;
        bool pixelsUnused;
        double trialBytesPerPixel;
    };
    const SettingsSnapshot lossless = snapshotFor(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 2);
    const Case cases[] = {
        {"RGB photo passed through", QImage::Format_RGB32, lossless, true, 4 + 13.5},
        {"16-bit RGBA passed through", QImage::Format_RGBA64, lossless, true, 8 + 42},
        {"palette passed through", QImage::Format_Indexed8, lossless, true, 4 + 6},
        {"RGB photo written anew", QImage::Format_RGB32, snapshotFor(CompressionSettings::Lossless, CompressionSettings::PNG, 2),
         false, 4 + 13.5},
        {"palette written", QImage::Format_RGB32, snapshotFor(CompressionSettings::Auto, CompressionSettings::PNG, 2), false,
         4 + 6},
    };
    const QSize size(20000, 10000);
    const double pixels = double(size.width()) * size.height();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = c.pixelsUnused ? QStringLiteral("big.png") : QStringLiteral("big.jpg");
        const qint64 admitted = CompressionEngine::pipelineMemory(file, c.snapshot, size, c.format, 1, c.pixelsUnused);
        EXPECT_GE(double(admitted), pixels * c.trialBytesPerPixel) << admitted;
    }

    QImage deep = makePhotoLikeImage(64, 48, 3).convertToFormat(QImage::Format_RGBA64);
    const QString path = source(QStringLiteral("deep.png"), qtEncoded(deep, "png"));
    QImage::Format seen = QImage::Format_Invalid;
    MemoryBudget budget;
    budget.afterDecode = [&seen](const QSize &, QImage::Format format) {
        seen = format;
        return qint64(0);
    };
    QString error;
    ASSERT_TRUE(ImageCodecs::checkDecodes(path, &error, budget, nullptr)) << error.toStdString();
    EXPECT_EQ(seen, QImage::Format_RGBA64);
}
