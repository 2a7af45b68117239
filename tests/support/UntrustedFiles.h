#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <thread>

// Things named like images that are no regular files, and a way to call a reader on them that
// ends even when the reader would block or read for ever.
namespace untrusted {

struct Entry
{
    QString path;
    const char *what; // for failure messages
};

// In dir: x.jpg and h.heic linked to /dev/zero, y.png and a.avif named pipes, l.tif linked to a
// named pipe, s.webp a socket and z.jpg a folder. Without devices the two links to /dev/zero
// are left out (for tests in the test process itself, where reading one would take all memory).
// Empty when one cannot be made.
QList<Entry> makeEntries(const QString &dir, bool devices = true);

// Once ceilingMs has passed, opens the named pipes among entries for writing and closes them
// again, over and over until destroyed: a reader blocked in open() on one then reads the end of
// the file, so a test in the test process ends even when the code under it blocks.
class PipeWatchdog
{
public:
    explicit PipeWatchdog(const QList<Entry> &entries, int ceilingMs = 60000);
    ~PipeWatchdog();
    // Whether a reader had to be released.
    bool fired() const { return m_fired.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

struct Outcome
{
    bool finished = false; // ended by itself before the ceiling
    bool crashed = false;  // killed by a signal or an exception (such as bad_alloc)
    QByteArray output;     // what body returned, when it finished normally
};

// Runs each body in a child process of its own with its memory bounded (by 512 MiB above what
// the process holds), all at once, and waits for all of them with one generous ceiling; children
// still running then are killed. Bodies may call anything of the libraries, Qt's global thread
// pool and the event loop included; they must not touch the test framework.
QList<Outcome> runBounded(const QList<std::function<QByteArray()>> &bodies, int ceilingMs = 60000);

} // namespace untrusted
