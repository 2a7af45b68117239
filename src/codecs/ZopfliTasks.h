#pragma once

#include "codecs/MemoryReservoir.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The worker threads of the zopflipng binding's filter trials, measurements and blocks, and the
// groups of tasks that run on them.
namespace ZopfliTasks {

// The cores this process may run on (its CPU affinity), at least 1.
int threadCount();
// Test hook: the tasks of every group running now, on any thread.
int runningTasks();

// How many threads a group runs on. The first `held` workers run on memory the caller holds
// already; each further one takes `each` bytes from the reservoir, now or not at all, and gives
// them back when it ends. A worker that ends a task while tasks are left tries once more to
// bring in another. Never more than `most` at once.
struct Workers
{
    int most = 1;
    qint64 each = 0;
    int held = 1;
    MemoryReservoir *reservoir = nullptr;
};

// Tasks on the pool that never outlive the group: its destructor skips the tasks not yet
// started and waits for those running, so everything a task writes into may be declared before
// the group, also where the caller throws. A task's exception stops the others and is thrown
// by wait() as std::bad_alloc: in this work nothing else fails. The cancel check, when given, is
// asked before every task, on the pool's threads, maybe several at once; once it answers true
// no further task starts.
class TaskGroup
{
public:
    TaskGroup() = default;
    ~TaskGroup() { stop(); }
    TaskGroup(const TaskGroup &) = delete;
    TaskGroup &operator=(const TaskGroup &) = delete;

    // Runs fn(0) … fn(count - 1), each worker taking the next index.
    void run(int count, const Workers &workers, std::function<void(int)> fn,
             std::function<bool()> cancelled = {});
    // Brings in workers on the tasks left, as many as `workers` allows beside those running.
    void grow(const Workers &workers);
    int workerCount() const;
    // Waits for every task; false when the cancel check stopped them. Throws std::bad_alloc
    // when one failed.
    bool wait();
    // Skips what has not started and waits for what runs.
    void stop();

private:
    // Shared with the tasks, so that a task's last step may follow the waiter's wake-up.
    struct State : std::enable_shared_from_this<State>
    {
        std::function<void(int)> fn;
        std::function<bool()> cancelled;
        Workers workers;
        int count = 0;
        std::atomic_int next{0};
        std::atomic_bool stopped{false};
        std::atomic_bool failed{false};
        std::atomic_bool wasCancelled{false};
        mutable std::mutex mutex;
        std::condition_variable ended;
        int running = 0;
        int started = 0;

        // Starts one worker where the limits allow; false otherwise. Throws where the pool
        // cannot take it.
        bool startWorker();
        void work(MemoryReservoir::Share share);
        void finish();
        void waitForAll();
    };
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace ZopfliTasks
