/*
 * Makes paths named like images that are pipes, sockets, folders or links to /dev/zero, and runs
 * readers on them so that a block or an endless read cannot hang the tests. makeEntries builds the
 * entries. PipeWatchdog frees a reader blocked on a pipe inside the test process by opening the
 * pipe for writing once a ceiling has passed. runBounded forks one child per body, caps its
 * address space, gathers what the body returns through a pipe and kills any child still running at
 * the ceiling.
 */
#include "UntrustedFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer boundMemory sets no limit, since its shadow memory reserves far more
// address space than the 512 MiB margin.
#define UNTRUSTED_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNTRUSTED_ASAN 1
#endif
#endif

namespace untrusted {

namespace {

bool makeSocket(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the path and a terminating zero, which the zeroed address supplies;
    // a path as long as the field or longer is refused.
    if (size_t(native.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The socket file stays after the descriptor is closed; nothing listens on it.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

void boundMemory()
{
#ifndef UNTRUSTED_ASAN
    // The first field of statm is the process's total virtual size in pages; when it cannot be
    // read, no limit is set.
    long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    if (pages > 0) {
        // The cap is the current size plus 512 MiB: 100000 pages of 4096 bytes (about 391 MiB)
        // give about 903 MiB. A failed setrlimit leaves the child unbounded.
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_AS, &r);
    }
#endif
}

} // namespace

QList<Entry> makeEntries(const QString &dir, bool devices)
{
    const QList<Entry> all = {
        {dir + QStringLiteral("/x.jpg"), "a link to /dev/zero"},
        {dir + QStringLiteral("/h.heic"), "a link to /dev/zero"},
        {dir + QStringLiteral("/y.png"), "a named pipe"},
        {dir + QStringLiteral("/a.avif"), "a named pipe"},
        {dir + QStringLiteral("/l.tif"), "a link to a named pipe"},
        {dir + QStringLiteral("/s.webp"), "a socket"},
        {dir + QStringLiteral("/z.jpg"), "a folder"},
    };
    const auto native = [](const QString &path) { return QFile::encodeName(path); };
    // Any name that already exists makes this fail, so dir should be new. The pipe at index 2 must
    // exist before l.tif links to it, and && stops at the first failure.
    bool ok = ::mkfifo(native(all[2].path).constData(), 0600) == 0
        && ::mkfifo(native(all[3].path).constData(), 0600) == 0
        && ::symlink(native(all[2].path).constData(), native(all[4].path).constData()) == 0
        && makeSocket(all[5].path) && QDir().mkdir(all[6].path);
    if (!devices)
        return ok ? all.mid(2) : QList<Entry>();
    // Any failure returns an empty list, though the entries made so far stay on disk.
    ok = ok && ::symlink("/dev/zero", native(all[0].path).constData()) == 0
        && ::symlink("/dev/zero", native(all[1].path).constData()) == 0;
    return ok ? all : QList<Entry>();
}

PipeWatchdog::PipeWatchdog(const QList<Entry> &entries, int ceilingMs)
{
    // stat follows links, so l.tif counts as a pipe beside y.png and a.avif.
    QList<QByteArray> pipes;
    for (const Entry &entry : entries) {
        struct stat st;
        if (::stat(QFile::encodeName(entry.path).constData(), &st) == 0 && S_ISFIFO(st.st_mode))
            pipes.append(QFile::encodeName(entry.path));
    }
    // The thread captures this, so it must end before the members go; the destructor joins it.
    m_thread = std::thread([this, pipes, ceilingMs] {
        QElapsedTimer timer;
        timer.start();
        while (!m_stop.load()) {
            ::poll(nullptr, 0, 20);
            if (timer.elapsed() < ceilingMs)
                continue;
            for (const QByteArray &pipe : pipes) {
                // Succeeds only while a reader has the pipe open.
                const int fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    // Once this open succeeds, a reader blocked in open() returns, and the close
                    // gives it end of file; repeating every 20 ms also catches readers that open
                    // later.
                    m_fired = true;
                    ::close(fd);
                }
            }
        }
    });
}

PipeWatchdog::~PipeWatchdog()
{
    // The thread sees stop within one 20 ms sleep, so the join waits about that long.
    m_stop = true;
    m_thread.join();
}

QList<Outcome> runBounded(const QList<std::function<QByteArray()>> &bodies, int ceilingMs)
{
    struct Child
    {
        pid_t pid = -1;
        int readFd = -1;
        bool done = false;
        Outcome outcome;
    };
    // Idle pool threads would not exist in a child, yet the pool would hand them its tasks:
    // waitForDone() lets them go, so a child's pool starts threads of its own.
    QThreadPool::globalInstance()->waitForDone();
    // Children whose pipe or fork failed keep pid -1 and report an Outcome with finished false.
    QList<Child> children(bodies.size());
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            continue;
        // Flushes stdio buffers so the child does not write the parent's pending output a second
        // time.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // From here the child only runs its body and leaves through _exit, so no destructor,
            // atexit handler or test-framework code of the copied parent runs in it.
            boundMemory();
            QByteArray out;
            // An exception (bad_alloc of a read that never ends) must not reach the test
            // framework, which would go on running the other tests in this child.
            try {
                out = bodies.at(i)();
            } catch (...) {
                ::_exit(3);
            }
            // write may take only part of the buffer; the loop goes on until all is written or
            // write fails, and the parent reads meanwhile, so a full pipe only pauses the child.
            qsizetype written = 0;
            while (written < out.size()) {
                const ssize_t n = ::write(fds[1], out.constData() + written, size_t(out.size() - written));
                if (n <= 0)
                    break;
                written += n;
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        // The write end was closed above, before the next fork, so only this child holds it and no
        // later child inherits it; on a failed fork the read end goes too.
        if (pid < 0) {
            ::close(fds[0]);
            continue;
        }
        children[i].pid = pid;
        // The read end is made non-blocking below so that one silent child cannot stall the
        // polling of the others.
        children[i].readFd = fds[0];
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }

    QElapsedTimer timer;
    timer.start();
    const auto allDone = [&] {
        for (const Child &c : children) {
            if (c.pid > 0 && !c.done)
                return false;
        }
        return true;
    };
    // One clock serves all children, so the ceiling bounds the whole wait rather than each child.
    while (!allDone() && timer.elapsed() < ceilingMs) {
        for (Child &c : children) {
            if (c.pid <= 0 || c.done)
                continue;
            char buffer[4096];
            ssize_t n;
            // Drains what is available now; read stops at -1 when the pipe is empty but still
            // open, or at 0 at end of file.
            while ((n = ::read(c.readFd, buffer, sizeof(buffer))) > 0)
                c.outcome.output.append(buffer, n);
            int status = 0;
            // Once the child is reaped, its remaining bytes are drained so nothing written before
            // exit is lost. Exit code 3 from a thrown exception, any other non-zero code or a
            // signal counts as crashed.
            if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                while ((n = ::read(c.readFd, buffer, sizeof(buffer))) > 0)
                    c.outcome.output.append(buffer, n);
                c.done = true;
                c.outcome.finished = true;
                c.outcome.crashed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            }
        }
        ::poll(nullptr, 0, 20);
    }
    QList<Outcome> outcomes;
    for (Child &c : children) {
        // A child still running at the ceiling is killed and reaped with a blocking wait, so no
        // zombie remains; its outcome keeps finished false and whatever output was read.
        if (c.pid > 0 && !c.done) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, nullptr, 0);
        }
        if (c.readFd >= 0)
            ::close(c.readFd);
        outcomes.append(c.outcome);
    }
    return outcomes;
}

} // namespace untrusted
