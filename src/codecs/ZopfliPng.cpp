#include "codecs/ZopfliPng.h"

#include "codecs/ZopfliImage.h"
#include "codecs/ZopfliTasks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

using namespace ZopfliImage;
using ZopfliBlocks::blockMemory;
using ZopfliBlocks::blockMemoryAt;
using ZopfliBlocks::kBlockMemoryFloor;
using ZopfliTasks::TaskGroup;

namespace {

// The strategies the library's automatic choice tries, in its order (ZopfliPNGFilterStrategy:
// filter types 0 to 4 for every row, minimum sum, entropy, predefined by the input's rows).
constexpr std::array<int, 8> kTrialStrategies = {0, 1, 2, 3, 4, 5, 6, 7};

std::atomic<ZopfliPng::StepHook> g_stepHook{nullptr};

int workersFor(qint64 budget, qint64 each, qint64 most)
{
    return int(std::clamp<qint64>(budget / std::max<qint64>(1, each), 1, std::max<qint64>(1, most)));
}

} // namespace

ZopfliPng::ZopfliPng(const char *libraryName) : m_library(libraryName) {}

const ZopfliPng &ZopfliPng::shared()
{
    // Deliberately leaked: encoder threads may still be inside the library during exit.
    static const ZopfliPng *const instance = new ZopfliPng();
    return *instance;
}

void ZopfliPng::setStepHook(StepHook hook) { g_stepHook.store(hook, std::memory_order_release); }

void ZopfliPng::reach(Step step)
{
    if (const StepHook hook = g_stepHook.load(std::memory_order_acquire))
        hook(step);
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

QByteArray ZopfliPng::deflate(const QByteArray &data, int iterations) const
{
    if (!m_library.hasDeflate())
        return {};
    ZopfliBlocks::Deflation deflation(m_library, data, iterations, ZopfliTasks::threadCount());
    return deflation.finish();
}

qint64 ZopfliPng::sizeOfLibraryTrial(const QByteArray &trial) const
{
    if (!m_library.hasDeflate())
        return -1;
    const ImageData data = readImageData(trial);
    if (data.chunks != 1)
        return -1;
    const qint64 size = m_library.quickDeflateSize(data.filtered);
    if (size < 0 || size + 6 < kPaletteRetrySize || data.streamSize < kPaletteRetrySize)
        return -1;
    // The zlib header and checksum around the deflate stream.
    return trial.size() - data.streamSize + size + 6;
}

QByteArray ZopfliPng::withFinalImageData(const QByteArray &trial, int iterations, qint64 memory,
                                         int mostWorkers) const
{
    if (!m_library.hasDeflate())
        return {};
    const ImageData data = readImageData(trial);
    // One block: the library's own call is as fast.
    if (data.first < 0 || data.streamSize < kPaletteRetrySize || data.filtered.size() <= kBlockSize)
        return {};
    ZopfliBlocks::Deflation deflation(m_library, data.filtered, iterations,
                                      workersFor(memory, blockMemory(data.filtered), mostWorkers));
    return withImageData(trial, data, deflation.finish());
}

QByteArray ZopfliPng::optimize(const QByteArray &png, int iterations, const char *const *keepChunks,
                               int keepCount) const
{
    if (!isAvailable() || png.isEmpty())
        return {};
    const CZopfliPNGOptions defaults = m_library.options(iterations, keepChunks, keepCount);
    const auto oneCall = [&] {
        reach(Step::OneCall);
        return m_library.optimize(png, defaults);
    };
    const Outline image = outline(png);
    // Where the trials' sizes could not be told (the library also tries small pictures without
    // their palette) or the final pass is one block, the concurrent work cannot help.
    if (!defaults.auto_filter_strategy || !m_library.hasDeflate() || image.decoded < 0
        || image.imageData < kPaletteRetrySize || image.raw <= kBlockSize)
        return oneCall();

    std::array<int, kTrialStrategies.size()> strategies = kTrialStrategies;
    const int count = int(strategies.size());
    const int poolSize = ZopfliTasks::threadCount();
    // The decode once more and the share.
    const qint64 budget = image.decoded + m_poolShare;
    const qint64 blocks = (image.raw + kBlockSize - 1) / kBlockSize;
    const auto finalPass = [&](int strategy, const QByteArray &trial, qint64 held) {
        reach(Step::FinalPass);
        if (defaults.use_zopfli) {
            // The chosen trial's rows inflated beside the blocks.
            QByteArray r = withFinalImageData(trial, iterations, budget - held - image.raw,
                                              int(std::min<qint64>(blocks, poolSize)));
            if (!r.isEmpty())
                return r;
        }
        CZopfliPNGOptions final = defaults;
        final.auto_filter_strategy = 0;
        final.filter_strategies = &strategies[size_t(strategy)];
        final.num_filter_strategies = 1;
        return m_library.optimize(png, final);
    };

    // Written by the tasks: declared before every task group.
    std::array<QByteArray, kTrialStrategies.size()> trials;
    std::array<qint64, kTrialStrategies.size()> sizes;
    sizes.fill(-1);
    std::atomic_bool refused{false};
    std::mutex keptMutex;
    int kept = -1;

    const auto runTrial = [&](int i) {
        reach(Step::Trial);
        CZopfliPNGOptions trial = defaults;
        trial.auto_filter_strategy = 0;
        trial.filter_strategies = &strategies[size_t(i)];
        trial.num_filter_strategies = 1;
        trial.use_zopfli = 0;
        trials[size_t(i)] = m_library.optimize(png, trial);
        if (trials[size_t(i)].isEmpty())
            refused = true;
    };
    const auto measure = [&](int i) {
        if (!trials[size_t(i)].isEmpty())
            sizes[size_t(i)] = sizeOfLibraryTrial(trials[size_t(i)]);
    };
    // The first smallest, as the library keeps it; -1 when a trial has no size.
    const auto firstSmallest = [&](const auto &sizeOf) {
        int best = -1;
        for (int i = 0; i < count; ++i) {
            const qint64 size = sizeOf(i);
            if (size < 0)
                return -1;
            if (best < 0 || size < sizeOf(best))
                best = i;
        }
        return best;
    };

    // Each trial alone: its strategy, quick compression, then measured (which holds less).
    const int trialWorkers = workersFor(budget, image.trial(), std::min(count, poolSize));

    // A palette image's rows are nearly always what the chosen trial gives too (filter type 0
    // on every row, or the input's own filters, in the input's colour mode), so the final pass
    // starts on them with the trials where memory allows; it is kept where the chosen trial's
    // rows are those bytes.
    const qint64 earlyHeld = trialWorkers * image.trial() + image.raw;
    ImageData input;
    qint64 inputBlockMemory = 0;
    if (image.palette && defaults.use_zopfli && earlyHeld + kBlockMemoryFloor <= budget) {
        input = readImageData(png);
        if (input.first >= 0 && input.streamSize >= kPaletteRetrySize && input.filtered.size() > kBlockSize)
            inputBlockMemory = blockMemory(input.filtered);
    }
    const bool early = inputBlockMemory > 0 && earlyHeld + inputBlockMemory <= budget;
    if (!early)
        input = {};
    // Otherwise all trials are held at once while the final pass runs on one, where that leaves
    // memory for all of its blocks at once (counted as compressible as the input's image data);
    // else the pass runs after the trials, with the memory they held.
    const bool speculate = !early && trialWorkers == count
        && count * (image.raw + image.measure()) + image.raw
                   + std::min<qint64>(blocks, poolSize) * blockMemoryAt(double(image.imageData) / double(image.raw))
               <= budget;

    if (!speculate) {
        // Each trial measured as it ends; only the smallest so far is kept.
        TaskGroup trialTasks;
        trialTasks.run(count, trialWorkers, [&](int i) {
            runTrial(i);
            measure(i);
            const std::lock_guard lock(keptMutex);
            const qint64 size = sizes[size_t(i)];
            if (size >= 0 && (kept < 0 || size < sizes[size_t(kept)] || (size == sizes[size_t(kept)] && i < kept))) {
                if (kept >= 0)
                    trials[size_t(kept)].clear();
                kept = i;
            } else {
                trials[size_t(i)].clear();
            }
        });
        std::optional<ZopfliBlocks::Deflation> started;
        if (early) {
            reach(Step::FinalPass);
            started.emplace(m_library, input.filtered, iterations,
                            workersFor(budget - earlyHeld, inputBlockMemory, std::min<qint64>(blocks, poolSize)));
        }
        trialTasks.wait();
        if (refused)
            return {};
        const int best = firstSmallest([&](int i) { return sizes[size_t(i)]; });
        // A trial the library would measure otherwise: its own search decides.
        if (best < 0) {
            started.reset();
            return oneCall();
        }
        if (started) {
            const ImageData chosen = readImageData(trials[size_t(best)]);
            if (chosen.first >= 0 && chosen.filtered == input.filtered) {
                // The trials' memory is free for blocks now.
                const qint64 held = trials[size_t(best)].size() + 2 * image.raw;
                started->addWorkers(workersFor(budget - held, inputBlockMemory, std::min<qint64>(blocks, poolSize))
                                    - started->workers());
                QByteArray r = withImageData(trials[size_t(best)], chosen, started->finish());
                if (!r.isEmpty())
                    return r;
            }
            started.reset();
        }
        input = {};
        return finalPass(best, trials[size_t(best)], trials[size_t(best)].size());
    }

    // All trials held at once: the final pass starts on the trial that is smallest with the
    // 32 KiB window while the trials are measured with the library's 8 KiB one; the two nearly
    // always agree, and where they do not the pass runs again on the right one.
    {
        TaskGroup trialTasks;
        trialTasks.run(count, trialWorkers, runTrial);
        trialTasks.wait();
    }
    if (refused)
        return {};
    qint64 held = 0;
    for (const QByteArray &trial : trials) {
        // Below this the library retries without the palette, and its own search decides.
        if (outline(trial).imageData < kPaletteRetrySize)
            return oneCall();
        held += trial.size();
    }
    const int guess = firstSmallest([&](int i) { return qint64(trials[size_t(i)].size()); });
    TaskGroup measures;
    // The measurements keep to the threads the final pass leaves.
    measures.run(count, int(std::clamp<qint64>(poolSize - blocks, 1, count)), measure);
    QByteArray guessed = finalPass(guess, trials[size_t(guess)], held + count * image.measure());
    measures.wait();
    const int best = firstSmallest([&](int i) { return sizes[size_t(i)]; });
    if (best < 0)
        return oneCall();
    if (best == guess)
        return guessed;
    guessed.clear();
    return finalPass(best, trials[size_t(best)], held);
}
