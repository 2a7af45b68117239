// Reading an update feed: the releases are parsed, filtered and sorted on the main thread when
// the feed arrives, so a large feed must not stall the window.
#include "update/UpdateChecker.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

// A feed of `count` releases in a scrambled order, or as many as the feed limit holds when
// count is 0.
QByteArray makeFeed(int count, int *releases)
{
    QByteArray body = "<UpdateInfo>";
    quint32 seed = 12345;
    int n = 0;
    for (;; ++n) {
        if (count > 0 && n == count)
            break;
        seed = seed * 1103515245u + 12345u;
        const QByteArray entry = "<VersionInfo><current>1." + QByteArray::number((seed >> 8) % 256) + '.'
                                 + QByteArray::number((seed >> 16) % 256)
                                 + "</current><url><mac>https://a/T.dmg</mac></url></VersionInfo>";
        if (count == 0 && body.size() + entry.size() + 13 > UpdateChecker::MaxFeedBytes)
            break;
        body += entry;
    }
    *releases = n;
    return body + "</UpdateInfo>";
}

void BM_ReadFeed(benchmark::State &state)
{
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    int releases = 0;
    const QByteArray body = makeFeed(int(state.range(0)), &releases);
    UpdateChecker checker(QUrl(), nullptr);
    quint64 keys = 0;
    for (auto _ : state) {
        bool noVersion = true;
        const quint64 before = versionKeyCount();
        QVariantList list = checker.readFeed(body, &noVersion);
        keys = versionKeyCount() - before;
        benchmark::DoNotOptimize(list);
        if (list.size() != releases)
            state.SkipWithError("not every release was read");
    }
    state.SetLabel(QStringLiteral("%1 releases, %2 KiB").arg(releases).arg(body.size() / 1024).toStdString());
    state.counters["keys_per_release"] = double(keys) / releases;
    state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
}

} // namespace

// 0: as many releases as a feed of the largest accepted size holds.
BENCHMARK(BM_ReadFeed)->Arg(1000)->Arg(6000)->Arg(0)->Unit(benchmark::kMillisecond);
