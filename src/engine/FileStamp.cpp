/*
 * Reads a FileStamp with lstat, so the directory entry itself is described and a failing call
 * leaves the stamp invalid; for a symbolic link it calls stat as well to fill the target fields.
 */
#include "engine/FileStamp.h"

#include <QFile>

#include <sys/stat.h>

namespace {

// POSIX names the modification time st_mtim, macOS st_mtimespec.
template <typename Stat>
qint64 modificationNs(const Stat &st)
{
    if constexpr (requires { st.st_mtim; })
        return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    else
        return qint64(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
}

} // namespace

FileStamp FileStamp::of(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return {};
    FileStamp stamp;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    stamp.mtimeNs = modificationNs(st);
    stamp.links = quint64(st.st_nlink);
    // A dangling link fails stat, so the target fields keep their defaults and contentSize falls
    // back to the link's own size.
    if (S_ISLNK(st.st_mode) && ::stat(name.constData(), &st) == 0) {
        stamp.targetDevice = quint64(st.st_dev);
        stamp.targetInode = quint64(st.st_ino);
        stamp.targetSize = qint64(st.st_size);
        stamp.targetMtimeNs = modificationNs(st);
    }
    return stamp;
}
