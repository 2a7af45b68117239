#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>

// The one memory budget of the process. Everything that decodes or encodes a full-size picture
// (a batch item, the PNG optimiser's further trials and blocks, the preview, each row estimate,
// each thumbnail) takes its share here before it allocates and gives it back when it is done, so
// that all of them together stay within the budget however many run at once.
//
// What keeps it free of deadlock: a thread waits in acquire() only while it holds no share; a
// holder that wants more asks tryGrow(), which never waits. Waiters are served in the order they
// came, and nobody takes memory past a waiter, so a large request is not starved by small ones.
class MemoryReservoir
{
public:
    // Memory taken from a reservoir, given back when the share is released or destroyed.
    class Share
    {
    public:
        Share() = default;
        Share(Share &&other) noexcept;
        Share &operator=(Share &&other) noexcept;
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;
        ~Share() { release(); }

        // Granted (possibly with 0 bytes); an invalid share was refused or cancelled.
        bool isValid() const { return m_reservoir != nullptr; }
        qint64 bytes() const { return m_bytes; }
        // More for this share, now or not at all: not while someone waits in acquire().
        bool tryGrow(qint64 more);
        // Gives back all above `bytes`.
        void shrinkTo(qint64 bytes);
        void release();

    private:
        friend class MemoryReservoir;
        Share(MemoryReservoir *reservoir, qint64 bytes) : m_reservoir(reservoir), m_bytes(bytes) {}

        MemoryReservoir *m_reservoir = nullptr;
        qint64 m_bytes = 0;
    };

    explicit MemoryReservoir(qint64 capacity);
    MemoryReservoir(const MemoryReservoir &) = delete;
    MemoryReservoir &operator=(const MemoryReservoir &) = delete;

    // The process's reservoir, sized once by defaultCapacity from the memory the process may use.
    // It is never destroyed, so shares may outlive main(). Any thread.
    static MemoryReservoir &process();
    // A quarter of the usable memory, between 1 and 4 GiB; 2 GiB when it is unknown (0).
    static qint64 defaultCapacity(qint64 usableBytes);

    qint64 capacity() const;
    // Tests and benchmarks: the capacity from now on. Shares held stay as they are; a waiter
    // whose request no longer fits at all is refused.
    void setCapacity(qint64 bytes);
    qint64 held() const;
    // The most held at once since the last resetPeak().
    qint64 peakHeld() const;
    void resetPeak();
    // The number of threads waiting in acquire().
    int waiting() const;

    // Waits until `bytes` fit beside the shares held and every earlier waiter is served. An
    // invalid share at once when bytes exceed the capacity, or when cancelled() answers true
    // first (asked every 50 ms while waiting). Any thread that holds no share of this reservoir.
    Share acquire(qint64 bytes, const std::function<bool()> &cancelled = {});
    // Now or not at all; not at all while someone waits in acquire(). Any thread.
    Share tryAcquire(qint64 bytes);

    // Memory kept only to save work later (the preview's decoded source) is lent: a thread that
    // must wait in acquire() asks every lender, once per wait, to give back what it keeps. The
    // call comes on the waiting thread with no lock of the reservoir held; it must neither wait
    // for memory nor block, only start the release on the lender's own thread. Any thread.
    int addLender(std::function<void()> giveBack);
    // The lender is not asked again once this returns (a call under way is waited for).
    void removeLender(int id);

private:
    bool fitsLocked(qint64 bytes) const { return m_held + bytes <= m_capacity; }
    void takeLocked(qint64 bytes);
    void giveBack(qint64 bytes);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_capacity;
    qint64 m_held = 0;
    qint64 m_peak = 0;
    // One entry per thread waiting in acquire(), first come first.
    std::list<int> m_waiters;
    int m_nextWaiter = 0;

    // Guards the lenders and is held while they are asked; never taken under m_mutex.
    std::mutex m_lendersMutex;
    std::map<int, std::function<void()>> m_lenders;
    int m_nextLender = 0;
};
