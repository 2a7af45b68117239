/*
 * Wraps renameat2 for an atomic exchange of two paths and for a rename that refuses to overwrite.
 * A file system lacking the flag gives Unsupported, which a caller can tell apart from Failed.
 */
#include "platform/FileSwap.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace platform {

namespace {

// What file systems without the flag answer: EINVAL (most), ENOSYS (an old kernel), ENOTSUP.
bool isUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

SwapResult rename2(const QString &from, const QString &to, unsigned int flags)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), flags) == 0)
        return SwapResult::Done;
    return isUnsupported(errno) ? SwapResult::Unsupported : SwapResult::Failed;
}

} // namespace

SwapResult swapEntries(const QString &a, const QString &b)
{
    return rename2(a, b, RENAME_EXCHANGE);
}

SwapResult renameWithoutReplacing(const QString &from, const QString &to)
{
    const SwapResult renamed = rename2(from, to, RENAME_NOREPLACE);
    if (renamed != SwapResult::Unsupported)
        return renamed;
    // Without RENAME_NOREPLACE, link gives the same refusal because it fails when the target
    // exists; the old name is unlinked afterwards. File systems without hard links answer EPERM or
    // ENOTSUP.
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::link(a.constData(), b.constData()) != 0)
        return errno == EPERM || errno == ENOTSUP ? SwapResult::Unsupported : SwapResult::Failed;
    ::unlink(a.constData());
    return SwapResult::Done;
}

} // namespace platform
