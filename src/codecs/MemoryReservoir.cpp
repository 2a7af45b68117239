/*
 * Keeps a count of the bytes granted against a capacity, under one mutex, and hands them out as
 * movable Share objects that give them back on release or destruction. acquire queues a ticket and
 * asks every lender to give back kept memory. It then waits on the condition variable until its
 * ticket is first and the bytes fit, the capacity falls below the request, or cancelled answers
 * true. tryAcquire and tryGrow never wait and refuse while anyone is queued. Every change to the
 * held bytes or the capacity notifies all waiters, so each one rechecks its turn.
 */
#include "codecs/MemoryReservoir.h"

#include "platform/SystemMemory.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr qint64 kGiB = qint64(1) << 30;
// How long a waiter with a cancel check sleeps between checks when nothing notifies it.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

} // namespace

MemoryReservoir::Share::Share(Share &&other) noexcept
    : m_reservoir(other.m_reservoir)
    , m_bytes(other.m_bytes)
{
    // Emptying the source keeps its destructor from giving the same bytes back a second time.
    other.m_reservoir = nullptr;
    other.m_bytes = 0;
}

MemoryReservoir::Share &MemoryReservoir::Share::operator=(Share &&other) noexcept
{
    if (this != &other) {
        // The bytes this share held are given back before it takes over the other's.
        release();
        m_reservoir = other.m_reservoir;
        m_bytes = other.m_bytes;
        other.m_reservoir = nullptr;
        other.m_bytes = 0;
    }
    return *this;
}

bool MemoryReservoir::Share::tryGrow(qint64 more)
{
    if (!m_reservoir || more < 0)
        return false;
    const std::lock_guard lock(m_reservoir->m_mutex);
    // A queued waiter blocks growth even when the bytes fit: with a capacity of 4 GiB, 3 GiB held
    // and a waiter wanting 2 GiB, a grow of 1 GiB is refused.
    if (!m_reservoir->m_waiters.empty() || !m_reservoir->fitsLocked(more))
        return false;
    m_reservoir->takeLocked(more);
    m_bytes += more;
    return true;
}

void MemoryReservoir::Share::shrinkTo(qint64 bytes)
{
    if (!m_reservoir || bytes >= m_bytes)
        return;
    // A negative target counts as 0, so with 100 bytes held, shrinkTo(-5) frees all 100.
    const qint64 freed = m_bytes - std::max<qint64>(bytes, 0);
    m_bytes -= freed;
    m_reservoir->giveBack(freed);
}

void MemoryReservoir::Share::release()
{
    if (!m_reservoir)
        return;
    // The share reads as invalid before the reservoir hears of the bytes.
    MemoryReservoir *reservoir = m_reservoir;
    const qint64 bytes = m_bytes;
    m_reservoir = nullptr;
    m_bytes = 0;
    reservoir->giveBack(bytes);
}

MemoryReservoir::MemoryReservoir(qint64 capacity)
    : m_capacity(std::max<qint64>(capacity, 0))
{
}

MemoryReservoir &MemoryReservoir::process()
{
    // Leaked on purpose: pool threads may still release shares after main() returns.
    static MemoryReservoir *const reservoir = new MemoryReservoir(defaultCapacity(platform::usableMemoryBytes()));
    return *reservoir;
}

qint64 MemoryReservoir::defaultCapacity(qint64 usableBytes)
{
    // 8 GiB usable gives 2 GiB, 2 GiB gives the 1 GiB floor and 32 GiB gives the 4 GiB ceiling.
    if (usableBytes <= 0)
        return 2 * kGiB;
    return std::clamp<qint64>(usableBytes / 4, kGiB, 4 * kGiB);
}

qint64 MemoryReservoir::capacity() const
{
    const std::lock_guard lock(m_mutex);
    return m_capacity;
}

void MemoryReservoir::setCapacity(qint64 bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_capacity = std::max<qint64>(bytes, 0);
    }
    m_changed.notify_all();
}

qint64 MemoryReservoir::held() const
{
    const std::lock_guard lock(m_mutex);
    return m_held;
}

qint64 MemoryReservoir::peakHeld() const
{
    const std::lock_guard lock(m_mutex);
    return m_peak;
}

void MemoryReservoir::resetPeak()
{
    const std::lock_guard lock(m_mutex);
    m_peak = m_held;
}

int MemoryReservoir::waiting() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_waiters.size());
}

MemoryReservoir::Share MemoryReservoir::acquire(qint64 bytes, const std::function<bool()> &cancelled)
{
    bytes = std::max<qint64>(bytes, 0);
    std::unique_lock lock(m_mutex);
    // A request above the whole capacity could never fit, so it is refused instead of waiting
    // forever.
    if (bytes > m_capacity)
        return {};
    if (m_waiters.empty() && fitsLocked(bytes)) {
        takeLocked(bytes);
        return Share(this, bytes);
    }
    const int ticket = m_nextWaiter++;
    m_waiters.push_back(ticket);
    // Memory kept to save work is asked back before waiting for it.
    lock.unlock();
    {
        // Lenders are asked with m_mutex released, because a lender's release gives its bytes back
        // through giveBack, which takes m_mutex.
        const std::lock_guard lenders(m_lendersMutex);
        for (const auto &[id, giveBack] : m_lenders)
            giveBack();
    }
    lock.lock();
    Share granted;
    while (true) {
        // Checked on every pass because setCapacity may lower the capacity below the request
        // during the wait.
        if (bytes > m_capacity)
            break;
        if (m_waiters.front() == ticket && fitsLocked(bytes)) {
            takeLocked(bytes);
            granted = Share(this, bytes);
            break;
        }
        if (cancelled) {
            // The cancel check runs unlocked, so a slow check does not hold up other threads.
            lock.unlock();
            const bool stop = cancelled();
            lock.lock();
            if (stop)
                break;
            m_changed.wait_for(lock, kCancelPoll);
        } else {
            m_changed.wait(lock);
        }
    }
    // The ticket leaves the queue on every exit, whether the request was granted, refused or
    // cancelled.
    m_waiters.remove(ticket);
    lock.unlock();
    // The next waiter may fit now, or may have been waiting behind this one only.
    m_changed.notify_all();
    return granted;
}

MemoryReservoir::Share MemoryReservoir::tryAcquire(qint64 bytes)
{
    bytes = std::max<qint64>(bytes, 0);
    const std::lock_guard lock(m_mutex);
    if (!m_waiters.empty() || !fitsLocked(bytes))
        return {};
    takeLocked(bytes);
    return Share(this, bytes);
}

void MemoryReservoir::takeLocked(qint64 bytes)
{
    m_held += bytes;
    m_peak = std::max(m_peak, m_held);
}

void MemoryReservoir::giveBack(qint64 bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_held -= bytes;
    }
    m_changed.notify_all();
}

int MemoryReservoir::addLender(std::function<void()> giveBack)
{
    const std::lock_guard lock(m_lendersMutex);
    const int id = m_nextLender++;
    m_lenders.emplace(id, std::move(giveBack));
    return id;
}

void MemoryReservoir::removeLender(int id)
{
    const std::lock_guard lock(m_lendersMutex);
    m_lenders.erase(id);
}
