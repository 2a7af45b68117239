/*
 * Front of the zopflipng binding: a process-wide instance, a step hook for tests, and entry points
 * that either spread the work or make the library's one call. optimize() hands a PNG to
 * ZopfliTrials; deflate() hands raw data to ZopfliBlocks::Deflation and falls back to the one call
 * when the joined stream is empty and no cancel was asked.
 */
#include "codecs/ZopfliPng.h"

#include "codecs/MemoryReservoir.h"
#include "codecs/ZopfliTasks.h"
#include "codecs/ZopfliTrials.h"

#include <atomic>

namespace {

// Atomic, since setStepHook and reach may run on different threads. The release store pairs with
// the acquire load in reach.
std::atomic<ZopfliPng::StepHook> g_stepHook{nullptr};

} // namespace

// The reservoir is the process-wide one until setReservoir replaces it.
ZopfliPng::ZopfliPng(const char *libraryName) : m_library(libraryName), m_reservoir(&MemoryReservoir::process()) {}

const ZopfliPng &ZopfliPng::shared()
{
    // Deliberately leaked: encoder threads may still be inside the library during exit.
    static const ZopfliPng *const instance = new ZopfliPng();
    return *instance;
}

void ZopfliPng::setStepHook(StepHook hook) { g_stepHook.store(hook, std::memory_order_release); }

const char *ZopfliPng::stepName(Step step)
{
    switch (step) {
    case Step::OneCall: return "one call";
    case Step::Trial: return "trial";
    case Step::Measure: return "measurement";
    case Step::Block: return "block";
    case Step::FinalPass: return "final pass";
    case Step::LibraryFinalPass: return "the library's final pass";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

void ZopfliPng::reach(Step step)
{
    if (const StepHook hook = g_stepHook.load(std::memory_order_acquire))
        hook(step);
}

QByteArray ZopfliPng::optimize(const QByteArray &png, int iterations, const char *const *keepChunks, int keepCount,
                               const std::function<bool()> &cancelled) const
{
    if (!isAvailable() || png.isEmpty())
        return {};
    // The options are built once and shared by every trial; trials borrows the library and the
    // reservoir only for this call.
    ZopfliTrials trials(m_library, m_reservoir, png, m_library.options(iterations, keepChunks, keepCount), iterations,
                        cancelled);
    return trials.run();
}

QByteArray ZopfliPng::optimizeInOneCall(const QByteArray &png, int iterations, const char *const *keepChunks,
                                        int keepCount) const
{
    if (!isAvailable() || png.isEmpty())
        return {};
    return m_library.optimize(png, m_library.options(iterations, keepChunks, keepCount));
}

QByteArray ZopfliPng::deflateInOneCall(const QByteArray &data, int iterations) const
{
    if (!m_library.hasDeflate())
        return {};
    return m_library.deflate(data, iterations);
}

QByteArray ZopfliPng::deflate(const QByteArray &data, int iterations, const std::function<bool()> &cancelled) const
{
    if (!m_library.hasDeflate())
        return {};
    // Rounds up and never gives fewer than 1: 2,500,000 bytes give 3 blocks, and empty data gives
    // 1.
    const qint64 blocks = std::max<qint64>(1, (data.size() + kBlockSize - 1) / kBlockSize);
    // Threads are capped at the smaller of the block count and the usable cores, each counted at
    // blockMemory's estimate for one block.
    ZopfliBlocks::Deflation deflation(
        m_library, data, iterations,
        {int(std::min<qint64>(blocks, ZopfliTasks::threadCount())), ZopfliBlocks::blockMemory(data), 1, m_reservoir},
        cancelled);
    QByteArray stream = deflation.finish();
    // finish() returns empty both when cancelled and on a mismatch, so the cancel check is asked
    // again to tell them apart; only a mismatch goes on to the one call.
    if (!stream.isEmpty() || (cancelled && cancelled()))
        return stream;
    // Reported before the one call, so a test hook can throw here as a failed allocation would.
    reach(Step::OneCall);
    return m_library.deflate(data, iterations);
}
