/*
 * Derives a free, timestamped name beside the file, keeping only its last suffix.
 */
#include "codecs/UnusableFile.h"

#include <QDateTime>
#include <QFileInfo>

QString unusableFileName(const QString &path)
{
    const QFileInfo info(path);
    const QString stem = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("-unusable-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    QString candidate = stem + suffix;
    // exists() is false for a dangling symbolic link, so isSymLink() keeps such a name from being
    // taken.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = stem + QStringLiteral("-%1").arg(n) + suffix;
    return candidate;
}
