// The process's one memory budget: shares within the capacity however many threads ask, waiters
// served first come first, nothing taken past a waiter, cancelled and oversized requests refused.

#include "codecs/MemoryReservoir.h"
#include "platform/SystemMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;
constexpr qint64 kGiB = qint64(1) << 30;
constexpr auto kCeiling = std::chrono::seconds(60);

// Waits, up to the ceiling, until `count` threads wait in the reservoir.
bool waitForWaiters(const MemoryReservoir &reservoir, int count)
{
    const auto until = std::chrono::steady_clock::now() + kCeiling;
    while (reservoir.waiting() != count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ready(std::future<bool> &result)
{
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace

TEST(MemoryReservoir, DefaultCapacityIsAQuarterOfTheUsableMemoryWithinBounds)
{
    struct Case
    {
        qint64 usable;
        qint64 capacity;
    };
    const Case cases[] = {
        {0, 2 * kGiB},          // unknown
        {2 * kGiB, kGiB},       // small machines keep room for one large photo
        {8 * kGiB, 2 * kGiB},
        {12 * kGiB, 3 * kGiB},
        {16 * kGiB, 4 * kGiB},
        {256 * kGiB, 4 * kGiB},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MemoryReservoir::defaultCapacity(c.usable), c.capacity) << c.usable;

    const qint64 usable = platform::usableMemoryBytes();
    EXPECT_GT(usable, 256 * kMiB);
    EXPECT_EQ(MemoryReservoir::process().capacity(), MemoryReservoir::defaultCapacity(usable));
}

TEST(MemoryReservoir, SharesAreCountedUntilReleased)
{
    MemoryReservoir reservoir(100);
    {
        MemoryReservoir::Share a = reservoir.tryAcquire(60);
        ASSERT_TRUE(a.isValid());
        EXPECT_FALSE(reservoir.tryAcquire(41).isValid());
        EXPECT_FALSE(a.tryGrow(41));
        EXPECT_TRUE(a.tryGrow(40));
        EXPECT_EQ(a.bytes(), 100);
        EXPECT_EQ(reservoir.held(), 100);
        a.shrinkTo(30);
        EXPECT_EQ(reservoir.held(), 30);

        MemoryReservoir::Share moved = std::move(a);
        EXPECT_FALSE(a.isValid());
        EXPECT_EQ(moved.bytes(), 30);
        MemoryReservoir::Share b = reservoir.tryAcquire(70);
        EXPECT_TRUE(b.isValid());
        // Taking a new share into b gives its 70 back.
        b = reservoir.tryAcquire(0);
        EXPECT_TRUE(b.isValid());
        EXPECT_EQ(reservoir.held(), 30);
    }
    EXPECT_EQ(reservoir.held(), 0);
    EXPECT_EQ(reservoir.peakHeld(), 100);
    reservoir.resetPeak();
    EXPECT_EQ(reservoir.peakHeld(), 0);
}

TEST(MemoryReservoir, ARequestLargerThanTheWholeIsRefusedAtOnce)
{
    MemoryReservoir reservoir(100);
    MemoryReservoir::Share held = reservoir.tryAcquire(100);
    // Refused without waiting for the held share.
    EXPECT_FALSE(reservoir.acquire(101).isValid());
    EXPECT_FALSE(reservoir.tryAcquire(101).isValid());
    held.release();
    EXPECT_TRUE(reservoir.acquire(100).isValid());
}

TEST(MemoryReservoir, AWaiterIsServedFirstComeFirstAndNothingIsTakenPastIt)
{
    MemoryReservoir reservoir(100);
    MemoryReservoir::Share first = reservoir.tryAcquire(60);

    std::promise<void> releaseSecond;
    std::future<bool> second = std::async(std::launch::async, [&] {
        MemoryReservoir::Share share = reservoir.acquire(50);
        releaseSecond.get_future().wait();
        return share.isValid();
    });
    ASSERT_TRUE(waitForWaiters(reservoir, 1));
    // 10 bytes would fit beside the 60, but a waiter is first.
    EXPECT_FALSE(reservoir.tryAcquire(10).isValid());
    EXPECT_FALSE(first.tryGrow(10));

    std::future<bool> third = std::async(std::launch::async, [&] { return reservoir.acquire(10).isValid(); });
    ASSERT_TRUE(waitForWaiters(reservoir, 2));
    EXPECT_FALSE(ready(third));

    first.release();
    // The second is served, then the third fits beside it.
    ASSERT_EQ(third.wait_for(kCeiling), std::future_status::ready);
    EXPECT_TRUE(third.get());
    releaseSecond.set_value();
    ASSERT_EQ(second.wait_for(kCeiling), std::future_status::ready);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(reservoir.held(), 0);
}

TEST(MemoryReservoir, ACancelledOrNoLongerFittingWaiterLeavesAndTheNextIsServed)
{
    for (const bool byCancel : {true, false}) {
        SCOPED_TRACE(byCancel ? "cancelled" : "capacity lowered");
        MemoryReservoir reservoir(100);
        MemoryReservoir::Share held = reservoir.tryAcquire(95);
        std::atomic_bool cancel{false};
        std::future<bool> big = std::async(std::launch::async, [&] {
            return reservoir.acquire(90, [&] { return cancel.load(); }).isValid();
        });
        ASSERT_TRUE(waitForWaiters(reservoir, 1));
        std::future<bool> small = std::async(std::launch::async, [&] { return reservoir.acquire(5).isValid(); });
        ASSERT_TRUE(waitForWaiters(reservoir, 2));

        if (byCancel)
            cancel = true;
        else
            reservoir.setCapacity(80);
        ASSERT_EQ(big.wait_for(kCeiling), std::future_status::ready);
        EXPECT_FALSE(big.get());
        // Once nobody is ahead of it, the small request fits beside the held share; under the
        // lowered capacity only once that share is given back.
        if (!byCancel)
            held.release();
        ASSERT_EQ(small.wait_for(kCeiling), std::future_status::ready);
        EXPECT_TRUE(small.get());
        EXPECT_EQ(reservoir.waiting(), 0);
    }
}

TEST(MemoryReservoir, ManyThreadsTogetherNeverHoldMoreThanTheCapacity)
{
    constexpr qint64 kCapacity = 1000;
    MemoryReservoir reservoir(kCapacity);
    std::atomic<qint64> counted{0};
    std::atomic<qint64> worst{0};
    std::atomic_bool overdrawn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < 400; ++i) {
                MemoryReservoir::Share share = (i % 3 == 0) ? reservoir.tryAcquire(random() % 400)
                                                            : reservoir.acquire(random() % 400);
                if (!share.isValid())
                    continue;
                if (share.tryGrow(random() % 200) && (i % 2))
                    share.shrinkTo(share.bytes() / 2);
                const qint64 now = counted += share.bytes();
                qint64 seen = worst.load();
                while (now > seen && !worst.compare_exchange_weak(seen, now)) {
                }
                if (now > kCapacity)
                    overdrawn = true;
                std::this_thread::yield();
                counted -= share.bytes();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(overdrawn) << "held at once: " << worst.load();
    EXPECT_LE(reservoir.peakHeld(), kCapacity);
    EXPECT_EQ(reservoir.held(), 0);
    EXPECT_EQ(reservoir.waiting(), 0);
}

// Memory kept only to save work later is lent: a request that must wait asks the lenders, once,
// to give it back (here on a thread of their own) and is served with it; a request that fits at
// once asks nobody, and a lender removed is not asked again.
TEST(MemoryReservoir, ARequestThatMustWaitAsksTheLendersForWhatTheyKeep)
{
    MemoryReservoir reservoir(100);
    MemoryReservoir::Share kept = reservoir.tryAcquire(80);
    ASSERT_TRUE(kept.isValid());
    int asked = 0;
    std::thread giver;
    const int lender = reservoir.addLender([&] {
        ++asked;
        giver = std::thread([&kept] { kept.release(); });
    });

    EXPECT_TRUE(reservoir.acquire(20).isValid());
    EXPECT_EQ(asked, 0);

    MemoryReservoir::Share served = reservoir.acquire(50);
    EXPECT_TRUE(served.isValid());
    EXPECT_EQ(asked, 1);
    giver.join();

    reservoir.removeLender(lender);
    int polls = 0;
    EXPECT_FALSE(reservoir.acquire(60, [&polls] { return ++polls > 1; }).isValid());
    EXPECT_EQ(asked, 1);
}
