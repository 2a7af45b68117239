/*
 * Flushes a file, or the entries of a folder, to storage: F_FULLFSYNC where the platform defines
 * it, else fsync retried on EINTR.
 */
#include "platform/FileSync.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool syncFileToStorage(int fd)
{
    if (fd < 0)
        return false;
#ifdef F_FULLFSYNC
    // When F_FULLFSYNC fails, plain fsync is tried.
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool syncDirectory(const QString &dirPath)
{
    // An empty path means the working directory.
    const QByteArray native = QFile::encodeName(dirPath.isEmpty() ? QStringLiteral(".") : dirPath);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncFileToStorage(fd);
    ::close(fd);
    return ok;
}

} // namespace platform
