#include "platform/SystemMemory.h"

#include <QByteArray>
#include <QFile>

#include <unistd.h>

#include <algorithm>

namespace {

// The first line of a small kernel file; these files hold a few bytes, the read is bounded anyway.
QByteArray firstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readLine(4096).trimmed();
}

// A control group's limit in bytes; 0 for none ("max", absent, unreadable or absurdly large).
qint64 limitIn(const QString &path)
{
    bool ok = false;
    const qint64 bytes = firstLine(path).toLongLong(&ok);
    return ok && bytes > 0 && bytes < (qint64(1) << 60) ? bytes : 0;
}

// The limit of the version 2 group the process belongs to ("0::/path" in /proc/self/cgroup),
// else of the version 1 memory controller's root.
qint64 controlGroupLimit()
{
    QFile groups(QStringLiteral("/proc/self/cgroup"));
    if (groups.open(QIODevice::ReadOnly)) {
        for (int i = 0; i < 64 && !groups.atEnd(); ++i) {
            const QByteArray line = groups.readLine(4096).trimmed();
            if (!line.startsWith("0::/"))
                continue;
            const QString group = QString::fromUtf8(line.mid(3));
            if (group.contains(QLatin1String("..")))
                break;
            if (const qint64 limit = limitIn(QStringLiteral("/sys/fs/cgroup") + group + QStringLiteral("/memory.max")))
                return limit;
            break;
        }
    }
    return limitIn(QStringLiteral("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
}

} // namespace

qint64 platform::usableMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const qint64 physical = pages > 0 && pageSize > 0 ? qint64(pages) * pageSize : 0;
    const qint64 limit = controlGroupLimit();
    if (physical > 0 && limit > 0)
        return std::min(physical, limit);
    return std::max(physical, limit);
}
