// Log lines per second in log mode, from 1 and from 8 threads at once, into a file in a
// temporary folder: every line is formatted, written under the log mutex and flushed.

#include "app/Logging.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QTemporaryDir &logDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString logPath()
{
    return logDir().path() + QStringLiteral("/bench.log");
}

void BM_LogModeLines(benchmark::State &state)
{
    if (state.thread_index() == 0)
        startLogMode(logPath());
    if (!logModeActive()) {
        state.SkipWithError("log mode did not start");
        return;
    }
    int i = 0;
    for (auto _ : state)
        qInfo("worker %d compressed IMG_%04d.HEIC: 4182733 -> 1210448 bytes", state.thread_index(), i++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        state.counters["log_MiB"] = double(QFileInfo(logPath()).size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LogModeLines)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
