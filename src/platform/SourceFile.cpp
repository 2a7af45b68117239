/*
 * Opens a named file only when it is a regular file, then reads it by offset with pread, never
 * past the size recorded at opening. open checks the type with stat or lstat, opens without
 * blocking, then checks the opened descriptor again with fstat. Each failure leaves a translated
 * message in m_error, and the errno in m_errorCode unless the type was refused. read and readAll
 * move m_pos; readAt does not, and SourceDevice reads through readAt at its own pos(). A read on a
 * closed file fails with the EBADF message.
 */
#include "platform/SourceFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString modeProblem(mode_t mode)
{
    if (S_ISDIR(mode))
        return SourceFile::tr("Not a regular file: a folder");
    if (S_ISFIFO(mode))
        return SourceFile::tr("Not a regular file: a named pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return SourceFile::tr("Not a regular file: a device");
    if (S_ISSOCK(mode))
        return SourceFile::tr("Not a regular file: a socket");
    return SourceFile::tr("Not a regular file");
}

QString openProblem(int error)
{
    return SourceFile::tr("Cannot open file: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
}

// stat() follows links and, unlike open(), never waits for a pipe's writer or wakes a device.
QString statProblem(const QByteArray &native, bool followLinks, int *errorCode)
{
    struct stat st;
    // With followLinks false, lstat looks at a link itself, which S_ISREG then rejects.
    if ((followLinks ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st)) != 0) {
        *errorCode = errno;
        return openProblem(*errorCode);
    }
    return S_ISREG(st.st_mode) ? QString() : modeProblem(st.st_mode);
}

} // namespace

SourceFile::~SourceFile()
{
    close();
}

void SourceFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting size and position makes a closed file read as empty, with atEnd true.
    m_fd = -1;
    m_size = 0;
    m_pos = 0;
}

bool SourceFile::open(const QString &path, bool followLinks)
{
    // Closing first means a failed open never leaves the previous file readable.
    close();
    m_error.clear();
    m_errorCode = 0;
    const QByteArray native = QFile::encodeName(path);
    // An empty name is refused as missing without asking the system.
    if (path.isEmpty()) {
        m_errorCode = ENOENT;
        m_error = openProblem(ENOENT);
        return false;
    }
    m_error = statProblem(native, followLinks, &m_errorCode);
    if (!m_error.isEmpty())
        return false;
    // O_NONBLOCK keeps open from waiting on a pipe swapped in after the stat; O_NOFOLLOW makes a
    // link at the last component fail the open.
    const int noFollow = followLinks ? 0 : O_NOFOLLOW;
    int fd;
    do
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | noFollow);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_errorCode = errno;
        m_error = openProblem(m_errorCode);
        return false;
    }
    // The name may have been swapped for something else between the two looks.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        m_errorCode = errno;
        m_error = openProblem(m_errorCode);
        ::close(fd);
        return false;
    }
    // A type refusal leaves m_errorCode at 0.
    if (!S_ISREG(st.st_mode)) {
        m_error = modeProblem(st.st_mode);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_size = qint64(st.st_size);
    m_pos = 0;
    return true;
}

qint64 SourceFile::readAt(qint64 offset, char *data, qint64 maxBytes)
{
    if (m_fd < 0) {
        m_error = openProblem(EBADF);
        return -1;
    }
    // An offset at or past size() makes wanted zero or negative, so the loop is skipped and 0
    // comes back.
    const qint64 wanted = std::min(maxBytes, m_size - offset);
    qint64 done = 0;
    while (done < wanted) {
        // pread may return fewer bytes than asked, so the loop continues from where it stopped;
        // EINTR retries the same call.
        const ssize_t n = ::pread(m_fd, data + done, size_t(wanted - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_errorCode = errno;
            m_error = tr("Cannot read file: %1").arg(QString::fromLocal8Bit(std::strerror(m_errorCode)));
            return -1;
        }
        if (n == 0) { // shrank since it was opened: what is there is all there is
            m_size = offset + done;
            break;
        }
        done += n;
    }
    return done;
}

bool SourceFile::read(qint64 maxBytes, QByteArray *piece)
{
    piece->clear();
    const qint64 wanted = std::min(maxBytes, m_size - m_pos);
    // At the end an open file gives an empty piece and true; a closed file goes on to readAt,
    // which fails.
    if (m_fd >= 0 && wanted <= 0)
        return true;
    // wanted is negative when m_pos lies past a size that shrank, hence the clamp to 0.
    piece->resize(qsizetype(std::max<qint64>(wanted, 0)));
    const qint64 n = readAt(m_pos, piece->data(), wanted);
    if (n < 0) {
        piece->clear();
        return false;
    }
    piece->resize(qsizetype(n));
    m_pos += n;
    return true;
}

bool SourceFile::readAll(QByteArray *bytes)
{
    bytes->clear();
    // The message rounds up to whole megabytes: 3 MB plus one byte shows as 4, and the limit shows
    // as 2048.
    if (m_fd >= 0 && m_size > kMaxBytes) {
        m_error = tr("File too large to read: %1 MB (maximum %2 MB)")
                      .arg((m_size + (1 << 20) - 1) >> 20)
                      .arg(kMaxBytes >> 20);
        return false;
    }
    // readAll always starts from the beginning, whatever earlier reads consumed.
    m_pos = 0;
    return read(m_size, bytes);
}

QString SourceFile::typeProblem(const QString &path)
{
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return S_ISREG(st.st_mode) ? QString() : modeProblem(st.st_mode);
}

bool SourceFile::readFile(const QString &path, QByteArray *bytes, QString *error)
{
    SourceFile file;
    // readAll runs only after a successful open, so errorString holds the first failure.
    const bool ok = file.open(path) && file.readAll(bytes);
    if (!ok) {
        bytes->clear();
        if (error)
            *error = file.errorString();
    }
    return ok;
}

QByteArray SourceFile::readHead(const QString &path, qint64 maxBytes)
{
    SourceFile file;
    QByteArray head;
    if (!file.open(path) || !file.read(maxBytes, &head))
        return {};
    return head;
}

SourceDevice::SourceDevice(SourceFile *file)
    : m_file(file)
{
    // Unbuffered, as QBuffer is: readData then always starts at pos().
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 SourceDevice::readData(char *data, qint64 maxSize)
{
    // At the end readAt returns 0, which QIODevice takes as no more data.
    const qint64 n = m_file->readAt(pos(), data, maxSize);
    if (n < 0)
        setErrorString(m_file->errorString());
    return n;
}
