/*
 * Reads and writes extended attributes through an open descriptor in the user namespace. errno is
 * mapped to AttributeResult: Missing when the attribute is absent, Unsupported when the file
 * system has none, Failed otherwise.
 */
#include "platform/FileAttribute.h"

#include <cerrno>
#include <sys/xattr.h>

namespace platform {

namespace {

// The name "foo" is used as "user.foo".
QByteArray userName(const char *name)
{
    return QByteArrayLiteral("user.") + name;
}

AttributeResult failure()
{
    // ENOTSUP and EOPNOTSUPP are one value on Linux.
    return errno == ENOTSUP ? AttributeResult::Unsupported : AttributeResult::Failed;
}

} // namespace

AttributeResult readFileAttribute(int fd, const char *name, int maxBytes, QByteArray *value)
{
    value->clear();
    // A value longer than maxBytes makes fgetxattr fail with ERANGE, reported as Failed.
    QByteArray buffer(maxBytes, Qt::Uninitialized);
    ssize_t n;
    do
        n = ::fgetxattr(fd, userName(name).constData(), buffer.data(), size_t(buffer.size()));
    while (n < 0 && errno == EINTR);
    // ENODATA means this file has no such attribute.
    if (n < 0)
        return errno == ENODATA ? AttributeResult::Missing : failure();
    buffer.truncate(qsizetype(n));
    *value = buffer;
    return AttributeResult::Done;
}

AttributeResult writeFileAttribute(int fd, const char *name, const QByteArray &value)
{
    int rc;
    do
        rc = ::fsetxattr(fd, userName(name).constData(), value.constData(), size_t(value.size()), 0);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? AttributeResult::Done : failure();
}

} // namespace platform
