#include "platform/MemoryReuse.h"

#include <QGuiApplication>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    // As the program does, before any thread exists. Under the C library's allocator,
    // TINDREL_BENCH_DEFAULT_ALLOCATOR=1 leaves it as it starts, to compare the batch's times and
    // peaks without the setting; jemalloc (linked as the program links it, or preloaded) is used as
    // it is.
    const bool jemalloc = dlsym(RTLD_DEFAULT, "mallctl") != nullptr;
    std::printf("allocator: %s\n", jemalloc ? "jemalloc"
                                    : std::getenv("TINDREL_BENCH_DEFAULT_ALLOCATOR")
                                        ? "the C library's defaults"
                                        : "the C library's, freed buffers kept for reuse");
    if (!std::getenv("TINDREL_BENCH_DEFAULT_ALLOCATOR"))
        platform::keepFreedBuffersForReuse();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    // The organization whose settings keep a controller's services on loopback (OfflineServices.cpp).
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationName(QStringLiteral("TindrelBench"));
    QGuiApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
