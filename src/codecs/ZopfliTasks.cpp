#include "codecs/ZopfliTasks.h"

#include <QThread>

#include <algorithm>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace ZopfliTasks {

namespace {

std::atomic_int g_runningTasks{0};

// Worker threads, started as work comes, as many as the cores the process may use when the pool
// is made; they run nothing that waits. Each task goes to the thread that became idle last, so work held to a few
// tasks at once stays on a few threads and so in a few of the allocator's per-thread arenas,
// which keep what they have held. Its own threads and standard locks, so that ThreadSanitizer
// sees every hand-over.
class Pool
{
public:
    Pool() : m_size(threadCount())
    {
        // A worker that goes idle never allocates: an exception there would end the process.
        m_workers.reserve(size_t(m_size));
        m_threads.reserve(size_t(m_size));
        m_idle.reserve(size_t(m_size));
    }

    // Throws where the task cannot be queued; then it never runs.
    void start(std::function<void()> task)
    {
        const std::lock_guard lock(m_mutex);
        if (m_idle.empty() && int(m_threads.size()) < m_size) {
            try {
                auto worker = std::make_unique<Worker>();
                Worker *w = worker.get();
                m_workers.push_back(std::move(worker));
                m_threads.emplace_back([this, w] { work(w); });
            } catch (const std::system_error &) {
                m_workers.resize(m_threads.size());
                // The threads there are take it.
                if (m_threads.empty())
                    throw;
            }
        }
        m_queue.push_back(std::move(task));
        if (!m_idle.empty()) {
            Worker *w = m_idle.back();
            m_idle.pop_back();
            w->signalled = true;
            w->wake.notify_one();
        }
    }

private:
    struct Worker
    {
        std::condition_variable wake;
        bool signalled = false;
    };

    void work(Worker *self)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (m_queue.empty()) {
                m_idle.push_back(self);
                self->wake.wait(lock, [self] { return self->signalled; });
                self->signalled = false;
            }
            std::function<void()> task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    const int m_size;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<std::thread> m_threads;
    // Most recently idle last.
    std::vector<Worker *> m_idle;
};

Pool &pool()
{
    // Deliberately leaked, as the library binding is: its threads run until the process ends.
    static Pool *const instance = new Pool;
    return *instance;
}

} // namespace

int threadCount()
{
    // The affinity mask, which a launcher such as taskset narrows; hardware_concurrency counts
    // every processor of the machine.
    return std::max(1, QThread::idealThreadCount());
}

int runningTasks()
{
    return g_runningTasks.load();
}

void TaskGroup::run(int count, const Workers &workers, std::function<void(int)> fn, std::function<bool()> cancelled)
{
    m_state->fn = std::move(fn);
    m_state->cancelled = std::move(cancelled);
    m_state->count = count;
    grow(workers);
}

void TaskGroup::grow(const Workers &workers)
{
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->workers = workers;
    }
    while (m_state->startWorker()) {
    }
}

int TaskGroup::workerCount() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->started;
}

bool TaskGroup::wait()
{
    m_state->waitForAll();
    if (m_state->failed)
        throw std::bad_alloc();
    return !m_state->wasCancelled;
}

void TaskGroup::stop()
{
    m_state->stopped = true;
    m_state->waitForAll();
}

bool TaskGroup::State::startWorker()
{
    MemoryReservoir::Share share;
    {
        const std::lock_guard lock(mutex);
        if (stopped || next >= count || running >= std::min(workers.most, count - next))
            return false;
        if (started >= workers.held) {
            if (!workers.reservoir)
                return false;
            share = workers.reservoir->tryAcquire(workers.each);
            if (!share.isValid())
                return false;
        }
        ++running;
        ++started;
    }
    try {
        pool().start([state = shared_from_this(), share = std::make_shared<MemoryReservoir::Share>(std::move(share))] {
            state->work(std::move(*share));
        });
    } catch (...) {
        finish();
        throw;
    }
    return true;
}

void TaskGroup::State::work(MemoryReservoir::Share share)
{
    try {
        for (int i = next++; i < count && !stopped; i = next++) {
            if (cancelled && cancelled()) {
                wasCancelled = true;
                stopped = true;
                break;
            }
            ++g_runningTasks;
            try {
                fn(i);
            } catch (...) {
                --g_runningTasks;
                throw;
            }
            --g_runningTasks;
            // Memory given back elsewhere may let another worker in.
            if (next < count)
                startWorker();
        }
    } catch (...) {
        failed = true;
        stopped = true;
    }
    share.release();
    finish();
}

void TaskGroup::State::finish()
{
    const std::lock_guard lock(mutex);
    if (--running == 0)
        ended.notify_all();
}

void TaskGroup::State::waitForAll()
{
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return running == 0; });
}

} // namespace ZopfliTasks
