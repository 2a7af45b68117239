#include "codecs/ImageCodecs.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>

using namespace fixtures;

namespace {

// A cancel check that counts how often the encoder asks it and answers true from the n-th
// question on (never with n = 0). Libraries may ask from their own worker threads.
struct CountingCheck
{
    std::atomic_int asked{0};
    int raiseAt = 0;

    ImageCodecs::CancelCheck check()
    {
        return [this] {
            const int n = ++asked;
            return raiseAt > 0 && n >= raiseAt;
        };
    }
};

const QImage &photo()
{
    static const QImage image = makePhotoLikeImage(320, 240, 9);
    return image;
}

// The palette writers' own kind of image, which reaches their qualities.
const QImage &screenshot()
{
    static const QImage image = makeScreenshotLikeImage(320, 240, 4);
    return image;
}

const QByteArray &photoJpeg()
{
    static const QByteArray jpeg = ImageCodecs::encodeJpegMozjpeg(photo(), 92);
    return jpeg;
}

struct Case
{
    const char *name;
    // Without a check when cancelled is empty.
    std::function<QByteArray(const ImageCodecs::CancelCheck &cancelled)> encode;
    // The library reports its progress, so the check is asked more than once.
    bool askedInside;
};

const Case kCases[] = {
    {"jpeg", [](const auto &c) { return c ? ImageCodecs::encodeJpegMozjpeg(photo(), 80, c)
                                          : ImageCodecs::encodeJpegMozjpeg(photo(), 80); }, true},
    {"jpeg lossless rewrite", [](const auto &c) { return c ? ImageCodecs::optimizeJpegLossless(photoJpeg(), true, c)
                                                           : ImageCodecs::optimizeJpegLossless(photoJpeg(), true); },
     true},
    {"webp", [](const auto &c) { return c ? ImageCodecs::writeWebP(photo(), 80, c)
                                          : ImageCodecs::writeWebP(photo(), 80); }, true},
    {"webp lossless", [](const auto &c) { return c ? ImageCodecs::writeWebPLossless(photo(), c)
                                                   : ImageCodecs::writeWebPLossless(photo()); }, true},
    {"png palette", [](const auto &c) { return c ? ImageCodecs::writePngLossy(screenshot(), 80, c)
                                                 : ImageCodecs::writePngLossy(screenshot(), 80); }, true},
    {"png perceptual", [](const auto &c) { return c ? ImageCodecs::writePngPerceptual(screenshot(), c)
                                                    : ImageCodecs::writePngPerceptual(screenshot()); }, true},
    // Asked once, before the one deflate call of the filtered rows.
    {"png lossless", [](const auto &c) { return c ? ImageCodecs::writePngLossless(photo(), c)
                                                  : ImageCodecs::writePngLossless(photo()); }, false},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class EncoderCancel : public ::testing::TestWithParam<Case>
{
};

// A check that never answers true changes no byte. Raised from inside the library's own
// progress report, halfway through, the encoder gives up at once and returns nothing.
TEST_P(EncoderCancel, StopsFromInsideTheLibraryAndReturnsNothing)
{
    const Case &c = GetParam();
    const QByteArray plain = c.encode({});
    ASSERT_FALSE(plain.isEmpty());

    CountingCheck never;
    EXPECT_EQ(c.encode(never.check()), plain);
    if (c.askedInside)
        ASSERT_GT(never.asked.load(), 2) << "the library did not report its progress";
    else
        ASSERT_GE(never.asked.load(), 1);

    CountingCheck halfway;
    halfway.raiseAt = std::max(1, never.asked.load() / 2);
    EXPECT_TRUE(c.encode(halfway.check()).isEmpty());
    // At once: a worker thread of the library may be asking at the same moment.
    EXPECT_LE(halfway.asked.load(), halfway.raiseAt + 2) << "of " << never.asked.load();
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderCancel, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

} // namespace
