// The quality searches of the engine: target-size bisection and the perceptual search.

#include "engine/CompressionEngine.h"

#include "EncodeTestSupport.h"
#include "Fixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace encodetest;
using namespace fixtures;

namespace {

int countEncodings(const std::function<void()> &run)
{
    const int before = CompressionEngine::encodeImageCallCount();
    run();
    return CompressionEngine::encodeImageCallCount() - before;
}

class EncodeSearch : public ::testing::TestWithParam<OutputFormatCase>
{
protected:
    void SetUp() override
    {
        format = QString::fromLatin1(GetParam().name);
        if (!canWrite(format))
            GTEST_SKIP() << "this build cannot write " << GetParam().name;
        // HEIF encoders are slow: a smaller image for them.
        image = isHeifFamily(format) ? makeTexturedImage(64, 48) : makeTexturedImage(96, 64);
        if (format == QLatin1String("png"))
            image = fewColours(image);
    }

    QByteArray encode(int quality) const { return CompressionEngine::encodeImage(image, format, quality); }

    QString format;
    QImage image;
    std::atomic_bool notCancelled{false};
};

TEST_P(EncodeSearch, TargetSizeKeepsTheHighestQualityThatFits)
{
    const qint64 smallest = encode(1).size();
    const qint64 largest = encode(100).size();
    ASSERT_GT(smallest, 0);
    ASSERT_LT(smallest, largest);
    const qint64 budget = (smallest + largest) / 2;

    QByteArray out;
    const int encodings = countEncodings(
        [&] { out = CompressionEngine::encodeImageForTargetSize(image, format, budget, notCancelled); });
    EXPECT_LE(encodings, 7);
    ASSERT_FALSE(out.isEmpty());
    EXPECT_LE(out.size(), budget);

    if (format != QLatin1String("jpg") && format != QLatin1String("webp"))
        return; // trying every quality is too slow for the other encoders
    int chosen = 0;
    for (int q = 100; q >= 1 && chosen == 0; --q) {
        if (encode(q) == out)
            chosen = q;
    }
    ASSERT_GT(chosen, 0) << "the result is no encoding at any quality";
    if (chosen < 100)
        EXPECT_GT(encode(chosen + 1).size(), budget) << "quality " << chosen + 1 << " fits as well";
}

TEST_P(EncodeSearch, TargetSizeBeyondReachGivesTheQualityOneEncoding)
{
    QByteArray out;
    const int encodings =
        countEncodings([&] { out = CompressionEngine::encodeImageForTargetSize(image, format, 1, notCancelled); });
    EXPECT_LE(encodings, 8);
    EXPECT_EQ(out, encode(1));
}

TEST_P(EncodeSearch, TargetSizeWithRoomForEverythingEndsAtQualityHundred)
{
    const QByteArray out = CompressionEngine::encodeImageForTargetSize(image, format, qint64(1) << 40, notCancelled);
    EXPECT_EQ(out, encode(100));
    // For PNG and WebP quality 100 is the lossless encoder.
    if (format == QLatin1String("png") || format == QLatin1String("webp"))
        EXPECT_EQ(maxChannelDifference(decodeBytes(out, format), image), 0);
}

TEST_P(EncodeSearch, CancelledTargetSearchEncodesNothing)
{
    std::atomic_bool cancelled{true};
    QByteArray out;
    EXPECT_EQ(countEncodings([&] { out = CompressionEngine::encodeImageForTargetSize(image, format, 1, cancelled); }),
              0);
    EXPECT_TRUE(out.isEmpty());
}

// A cancel check that answers true from its n-th question on, asked on the searching thread
// (a library may ask from its own threads as well; those only count). Once raised it stays
// raised, and it notes how many encodings the searching thread had started by then.
struct RaisingCheck
{
    std::atomic_int asked{0};
    int raiseAt = 0; // 0: never
    std::atomic_bool raised{false};
    int encodingsAtRaise = -1;
    QThread *searcher = QThread::currentThread();

    CompressionEngine::CancelCheck check()
    {
        return [this] {
            const int n = ++asked;
            if (!raised && raiseAt > 0 && n >= raiseAt && QThread::currentThread() == searcher) {
                encodingsAtRaise = CompressionEngine::encodeImageCallCount();
                raised = true;
            }
            return raised.load();
        };
    }
};

// Raised halfway through a search, from inside an encoding where the encoder reports its
// progress (all but the HEIF encoders, which are asked between encodings only): the encoding at
// hand stops at once, no other starts, and the search returns.
TEST_P(EncodeSearch, CancelRaisedHalfwayStartsNoFurtherEncoding)
{
    const qint64 budget = (encode(1).size() + encode(100).size()) / 2;
    const struct
    {
        const char *name;
        std::function<QByteArray(const CompressionEngine::CancelCheck &)> search;
    } searches[] = {
        {"target size", [&](const auto &c) { return CompressionEngine::encodeImageForTargetSize(image, format, budget, c); }},
        {"perceptual", [&](const auto &c) { return CompressionEngine::encodeImagePerceptual(image, format, c); }},
    };
    for (const auto &search : searches) {
        SCOPED_TRACE(search.name);
        RaisingCheck never;
        const int encodings = countEncodings([&] { search.search(never.check()); });
        ASSERT_GT(never.asked.load(), 1);
        if (!isHeifFamily(format))
            EXPECT_GT(never.asked.load(), 2 * encodings) << "the encodings were not asked";

        RaisingCheck halfway;
        halfway.raiseAt = std::max(1, never.asked.load() / 2);
        search.search(halfway.check());
        ASSERT_TRUE(halfway.raised.load());
        EXPECT_EQ(CompressionEngine::encodeImageCallCount(), halfway.encodingsAtRaise)
            << "of " << encodings << " encodings";
        // The search's own check once more, and a library thread that may be asking as well.
        EXPECT_LE(halfway.asked.load(), halfway.raiseAt + 3) << "of " << never.asked.load();
    }
}

// PNG has no quality search: it uses the palette encoder instead (below).
using PerceptualSearch = EncodeSearch;

TEST_P(PerceptualSearch, KeepsTheLowestQualityThatStaysSimilar)
{
    const bool heif = isHeifFamily(format);
    const int low = 20;
    const int start = heif ? 85 : 95;

    // HEIF candidates are decoded through temporary files: none may be left behind.
    QTemporaryDir tempDir;
    ASSERT_TRUE(tempDir.isValid());
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tempDir.path()));
    QByteArray out;
    const int encodings =
        countEncodings([&] { out = CompressionEngine::encodeImagePerceptual(image, format, notCancelled); });
    qputenv("TMPDIR", savedTmp);
    EXPECT_TRUE(QDir(tempDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    EXPECT_LE(encodings, 8);

    double threshold = 0.995;
    if (heif)
        threshold = std::min(0.995, ImageCodecs::computeSSIM(image, decodeBytes(encode(85), format)) - 0.001);

    int chosen = 0;
    for (int q = low; q <= start && chosen == 0; ++q) {
        if (encode(q) == out)
            chosen = q;
    }
    ASSERT_GT(chosen, 0) << "the result is no encoding in the search range";
    EXPECT_LT(chosen, start) << "the test image should let the search go below its starting quality";

    const double reached = ImageCodecs::computeSSIM(image, decodeBytes(out, format));
    EXPECT_GE(reached, threshold) << "quality " << chosen;
    if (chosen > low) {
        const double below = ImageCodecs::computeSSIM(image, decodeBytes(encode(chosen - 1), format));
        EXPECT_LT(below, threshold) << "quality " << chosen - 1 << " keeps the similarity as well";
    }
}

TEST_P(PerceptualSearch, CancelledKeepsTheStartingEncoding)
{
    std::atomic_bool cancelled{true};
    QByteArray out;
    EXPECT_EQ(countEncodings([&] { out = CompressionEngine::encodeImagePerceptual(image, format, cancelled); }), 1);
    EXPECT_EQ(out, encode(isHeifFamily(format) ? 85 : 95));
}

const auto formatName = [](const auto &info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Formats, EncodeSearch, ::testing::ValuesIn(kOutputFormats), formatName);
INSTANTIATE_TEST_SUITE_P(Formats, PerceptualSearch,
                         ::testing::Values(kOutputFormats[0], kOutputFormats[2], kOutputFormats[3],
                                           kOutputFormats[4]),
                         formatName);

TEST(EncodePerceptualPng, PaletteWhenItWorksLosslessWhenItCannot)
{
    std::atomic_bool notCancelled{false};
    const QImage flat = makeFlatImage(96, 64);
    const QByteArray palette = CompressionEngine::encodeImagePerceptual(flat, "png", notCancelled);
    ASSERT_FALSE(palette.isEmpty());
    EXPECT_EQ(palette, ImageCodecs::writePngPerceptual(flat));

    // Sixteen bits per channel cannot go through the palette encoder.
    const QImage deep = makeTestImage(64, 48, false, 3, QImage::Format_RGBA64);
    const QByteArray lossless = CompressionEngine::encodeImagePerceptual(deep, "png", notCancelled);
    ASSERT_FALSE(lossless.isEmpty());
    EXPECT_EQ(lossless, ImageCodecs::writePngLossless(deep));
    const QImage decoded = decodeBytes(lossless, "png");
    EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGBA64), deep);

    std::atomic_bool cancelled{true};
    EXPECT_TRUE(CompressionEngine::encodeImagePerceptual(flat, "png", cancelled).isEmpty());
}

} // namespace
