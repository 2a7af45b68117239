#include "codecs/ZopfliTasks.h"

#include <algorithm>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace ZopfliTasks {

namespace {

// Worker threads, as many as the cores; they run nothing that waits. Each task goes to the
// thread that became idle last, so work held to a few tasks at once stays on a few threads and
// so in a few of the allocator's per-thread arenas, which keep what they have held. Its own
// threads and standard locks, so that ThreadSanitizer sees every hand-over.
class Pool
{
public:
    Pool() : m_size(std::max(1u, std::thread::hardware_concurrency()))
    {
        // A worker that goes idle never allocates: an exception there would end the process.
        m_workers.reserve(size_t(m_size));
        m_threads.reserve(size_t(m_size));
        m_idle.reserve(size_t(m_size));
    }

    int size() const { return m_size; }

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
    return pool().size();
}

void TaskGroup::run(int count, int workers, std::function<void(int)> fn)
{
    m_state->fn = std::move(fn);
    m_state->count = count;
    add(workers);
}

void TaskGroup::add(int workers)
{
    for (int w = 0; w < workers && m_state->next < m_state->count; ++w) {
        {
            const std::lock_guard lock(m_state->mutex);
            ++m_state->running;
        }
        try {
            pool().start([state = m_state] { state->work(); });
        } catch (...) {
            m_state->finish();
            throw;
        }
    }
}

void TaskGroup::wait()
{
    m_state->waitForAll();
    if (m_state->failed)
        throw std::bad_alloc();
}

void TaskGroup::stop()
{
    m_state->stopped = true;
    m_state->waitForAll();
}

void TaskGroup::State::work()
{
    try {
        for (int i = next++; i < count && !stopped; i = next++)
            fn(i);
    } catch (...) {
        failed = true;
        stopped = true;
    }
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
