// Freed full-size buffers are reused on the threads a batch runs on, not only on the main thread.
// The test program's main applies the setting before any thread exists, as the program does.

#include "platform/MemoryReuse.h"

#include <QImage>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long threadMinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

struct Case
{
    const char *name;
    qint64 bytes;
    // Allocates, writes every page and frees a buffer of `bytes`.
    void (*use)(qint64 bytes);
};

void useImage(qint64 bytes)
{
    QImage image(6000, int(bytes / (6000 * 4)), QImage::Format_RGBA8888);
    image.fill(Qt::gray);
}

// The compiler may drop a block that is written and freed unseen; this one is seen.
void *volatile g_block = nullptr;

void useMalloc(qint64 bytes)
{
    g_block = std::malloc(size_t(bytes));
    ASSERT_NE(g_block, nullptr);
    std::memset(g_block, 0x5a, size_t(bytes));
    std::free(g_block);
}

} // namespace

TEST(MemoryReuseTest, APoolThreadReusesTheFreedBuffersOfTheItemBefore)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's allocator holds freed blocks back in its quarantine";
#ifndef __GLIBC__
    GTEST_SKIP() << "the setting is glibc's";
#endif
    const Case cases[] = {
        // The pixels of a 24-megapixel image, beyond what a thread's own heap can hold.
        {"24-megapixel RGBA image", qint64(6000) * 4000 * 4, useImage},
        // The size of a library's full-size array: libjpeg's coefficients of a 24-megapixel luma plane.
        {"48 MB block from malloc", qint64(750) * 500 * 128, useMalloc},
    };
    for (const Case &c : cases) {
        std::vector<long> faults;
        QThreadPool pool;
        pool.start([&] {
            for (int item = 0; item < 3; ++item) {
                const long before = threadMinorFaults();
                c.use(c.bytes);
                faults.push_back(threadMinorFaults() - before);
            }
        });
        pool.waitForDone();
        ASSERT_EQ(faults.size(), 3u) << c.name;
        // The first item maps the pages; the later ones find them mapped.
        const long pages = long(c.bytes / 4096);
        EXPECT_GT(faults[0], pages / 2) << c.name << ": the first use faults its pages in";
        for (int item = 1; item < 3; ++item)
            EXPECT_LT(faults[size_t(item)], pages / 10) << c.name << ", item " << item + 1 << ": " << faults[size_t(item)]
                                                        << " fresh pages of " << pages;
        platform::releaseFreedBuffers();
    }
}
