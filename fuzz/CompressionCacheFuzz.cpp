// The compression cache loader on an untrusted cache file: loaded, looked up, added to and
// saved again.

#include "FuzzSupport.h"

#include "engine/CompressionCache.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString path = [] {
        CompressionCache probe; // saves its empty table on the way out
        return probe.cacheFilePath();
    }();
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(fuzz::bytes(data, size));
    }
    CompressionCache cache; // loads the file written above
    CacheEntry entry;
    cache.getIfExists(QStringLiteral("0"), QStringLiteral("1"), entry);
    entry.outputPath = fuzz::scratchDir() + QStringLiteral("/none.jpg");
    entry.compressedSize = 1;
    cache.insert(QStringLiteral("a"), QStringLiteral("b"), entry);
    cache.save();
    return 0;
}
