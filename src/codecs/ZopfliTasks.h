#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// The worker threads of the zopflipng binding's filter trials, measurements and blocks, and the
// groups of tasks that run on them.
namespace ZopfliTasks {

// The pool's threads: one per core.
int threadCount();

// Tasks on the pool that never outlive the group: its destructor skips the tasks not yet
// started and waits for those running, so everything a task writes into may be declared before
// the group, also where the caller throws. A task's exception stops the others and is thrown
// by wait() as std::bad_alloc: in this work nothing else fails.
class TaskGroup
{
public:
    TaskGroup() = default;
    ~TaskGroup() { stop(); }
    TaskGroup(const TaskGroup &) = delete;
    TaskGroup &operator=(const TaskGroup &) = delete;

    // Runs fn(0) … fn(count - 1) on `workers` pool threads, each taking the next index.
    void run(int count, int workers, std::function<void(int)> fn);
    // More threads on the indices left.
    void add(int workers);
    // Waits for every task; throws std::bad_alloc when one failed.
    void wait();
    // Skips what has not started and waits for what runs.
    void stop();

private:
    // Shared with the tasks, so that a task's last step may follow the waiter's wake-up.
    struct State
    {
        std::function<void(int)> fn;
        int count = 0;
        std::atomic_int next{0};
        std::atomic_bool stopped{false};
        std::atomic_bool failed{false};
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;

        void work();
        void finish();
        void waitForAll();
    };
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace ZopfliTasks
