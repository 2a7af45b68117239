/*
 * Maps an errno value to a short phrase. Common causes get translations under the WriteErrors
 * context; any other code gets strerror's text, decoded as local 8-bit.
 */
#include "codecs/WriteErrors.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

QString writeErrorCause(int error)
{
    switch (error) {
    case ENOSPC:
        return QCoreApplication::translate("WriteErrors", "no space left on the disk");
    case EDQUOT:
        return QCoreApplication::translate("WriteErrors", "the disk quota is used up");
    case EFBIG:
        return QCoreApplication::translate("WriteErrors", "the file is too large for the disk");
    case EROFS:
        return QCoreApplication::translate("WriteErrors", "the disk is read-only");
    case EACCES:
    // Both codes get the same phrase.
    case EPERM:
        return QCoreApplication::translate("WriteErrors", "permission denied");
    case EIO:
        return QCoreApplication::translate("WriteErrors", "the disk reported an error");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}
