#include "Fixtures.h"

#include "codecs/ImageCodecs.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define SIMILARITY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMILARITY_TEST_ASAN 1
#endif
#endif

using namespace fixtures;

namespace {

constexpr double kC1 = 6.5025;
constexpr double kC2 = 58.5225;

QImage flatGrey(int width, int height, int value)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(qRgb(value, value, value));
    return image;
}

// The process's mapped bytes now.
long long mappedBytes()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %lld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

// Compares the picture with itself where the process may map 1 MiB more than now; exits 0 where
// that gives the failure value.
[[noreturn]] void compareWithLittleMoreMemory(const QImage &image)
{
    const long long mapped = mappedBytes();
    const rlimit limit{rlim_t(mapped + 1024 * 1024), RLIM_INFINITY};
    if (mapped < 0 || setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(2);
    const double score = ImageCodecs::computeSSIM(image, image);
    std::_Exit(score == 0.0 ? 0 : 1);
}

} // namespace

// Equal pixels score exactly 1 whatever the two pixel formats are.
TEST(ComputeSSIM, IdenticalPixelsInAnyFormatGiveOne)
{
    const QImage base = makeTestImage(67, 45, false, 7);
    const QImage::Format formats[] = {QImage::Format_RGBA8888, QImage::Format_RGB32, QImage::Format_ARGB32,
                                      QImage::Format_RGB888,   QImage::Format_RGBX8888, QImage::Format_RGBA64,
                                      QImage::Format_ARGB32_Premultiplied};
    for (const QImage::Format fa : formats)
        for (const QImage::Format fb : formats)
            EXPECT_EQ(ImageCodecs::computeSSIM(base.convertToFormat(fa), base.convertToFormat(fb)), 1.0)
                << fa << " vs " << fb;
    const QImage grey = base.convertToFormat(QImage::Format_Grayscale8);
    EXPECT_EQ(ImageCodecs::computeSSIM(grey, grey), 1.0);
}

TEST(ComputeSSIM, SizesAndSmallImages)
{
    EXPECT_EQ(ImageCodecs::computeSSIM(makeTestImage(7, 100, false, 1), makeTestImage(7, 100, false, 2)), 1.0);
    EXPECT_EQ(ImageCodecs::computeSSIM(flatGrey(100, 7, 0), flatGrey(100, 7, 255)), 1.0);
    EXPECT_EQ(ImageCodecs::computeSSIM(makeTestImage(32, 32), makeTestImage(32, 33)), 0.0);
    EXPECT_EQ(ImageCodecs::computeSSIM(QImage(), QImage()), 0.0);
    EXPECT_EQ(ImageCodecs::computeSSIM(makeTestImage(16, 16), QImage()), 0.0);
}

TEST(ComputeSSIM, KnownValues)
{
    // Flat black against flat white: only the luminance term remains.
    EXPECT_DOUBLE_EQ(ImageCodecs::computeSSIM(flatGrey(64, 48, 0), flatGrey(64, 48, 255)), kC1 / (255.0 * 255.0 + kC1));
    // Flat images differing by a constant.
    EXPECT_DOUBLE_EQ(ImageCodecs::computeSSIM(flatGrey(16, 16, 100), flatGrey(16, 16, 110)),
                     (2.0 * 100 * 110 + kC1) / (100.0 * 100 + 110.0 * 110 + kC1));

    // A 20 x 20 image is measured on its four full blocks: the last four rows and columns do not count.
    QImage a = flatGrey(20, 20, 128);
    QImage b = a.copy();
    QPainter(&b).fillRect(16, 0, 4, 20, Qt::white);
    QPainter(&b).fillRect(0, 16, 20, 4, Qt::black);
    EXPECT_EQ(ImageCodecs::computeSSIM(a, b), 1.0);

    // One of the four blocks holds a 0/255 checkerboard against its mean: (C2) / (var + C2) for that block.
    QImage c = flatGrey(16, 16, 128);
    QImage d = c.copy();
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            d.setPixel(x, y, ((x + y) & 1) ? 0xffffffff : 0xff000000);
    const double mean = 127.5, var = 127.5 * 127.5;
    const double block = ((2 * 128 * mean + kC1) * kC2) / ((128.0 * 128 + mean * mean + kC1) * (var + kC2));
    EXPECT_NEAR(ImageCodecs::computeSSIM(c, d), (3.0 + block) / 4.0, 1e-12);
}

// More distortion, lower similarity.
TEST(ComputeSSIM, FallsWithNoise)
{
    const QImage source = makeTestImage(96, 96, false, 1);
    const double mild = ImageCodecs::computeSSIM(source, source.scaled(48, 48).scaled(96, 96));
    const double strong = ImageCodecs::computeSSIM(source, source.scaled(12, 12).scaled(96, 96));
    EXPECT_LT(mild, 1.0);
    EXPECT_LT(strong, mild);
    EXPECT_GT(strong, 0.0);
}

// A comparison whose working rows cannot be allocated gives the failure value; nothing is thrown
// out of the codecs. The pictures exist before the process may map only a little more.
TEST(ComputeSSIM, AFailedAllocationGivesTheFailureValue)
{
#ifdef SIMILARITY_TEST_ASAN
    GTEST_SKIP() << "the sanitizer's own mappings need the address space this test takes away";
#else
    // Rows of 16 MB for each picture's grey band.
    QImage wide(2000000, 8, QImage::Format_RGB888);
    wide.fill(qRgb(90, 140, 200));
    ASSERT_FALSE(wide.isNull());
    // The process has threads: the child starts afresh rather than forked from them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(compareWithLittleMoreMemory(wide), testing::ExitedWithCode(0), "");
#endif
}
