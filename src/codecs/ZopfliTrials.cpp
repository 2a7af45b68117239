#include "codecs/ZopfliTrials.h"

#include "codecs/PngChunks.h"
#include "codecs/ZopfliBlocks.h"
#include "codecs/ZopfliImage.h"
#include "codecs/ZopfliPng.h"

#include <algorithm>
#include <mutex>
#include <optional>

using namespace ZopfliImage;
using Step = ZopfliPng::Step;
using ZopfliTasks::TaskGroup;

namespace {

qint64 imageDataBytes(const QByteArray &png)
{
    qint64 bytes = 0;
    PngChunks::walkChunks(png, [&](const PngChunks::Chunk &chunk) {
        if (chunk.type == "IDAT")
            bytes += chunk.length;
    });
    return bytes;
}

} // namespace

ZopfliTrials::ZopfliTrials(const ZopfliLibrary &library, MemoryReservoir *reservoir, const QByteArray &png,
                           const CZopfliPNGOptions &defaults, int iterations, const std::function<bool()> &cancelled)
    : m_library(library), m_reservoir(reservoir), m_png(png), m_defaults(defaults), m_iterations(iterations),
      m_cancelled(cancelled), m_memory(PngOptimizer::stepMemory(png)), m_imageData(imageDataBytes(png)),
      m_blocks((m_memory.raw + ZopfliBlocks::kBlockSize - 1) / ZopfliBlocks::kBlockSize),
      m_cores(ZopfliTasks::threadCount())
{
    // The strategies the library's automatic choice tries, in its order (ZopfliPNGFilterStrategy:
    // filter types 0 to 4 for every row, minimum sum, entropy, predefined by the input's rows).
    for (int i = 0; i < kCount; ++i)
        m_strategies[size_t(i)] = i;
    m_sizes.fill(-1);
}

ZopfliTasks::Workers ZopfliTrials::workers(qint64 each, qint64 most, int held) const
{
    return {int(std::max<qint64>(1, most)), each, held, m_reservoir};
}

CZopfliPNGOptions ZopfliTrials::single(int strategy, bool zopfli) const
{
    CZopfliPNGOptions options = m_defaults;
    options.auto_filter_strategy = 0;
    options.filter_strategies = const_cast<int *>(&m_strategies[size_t(strategy)]);
    options.num_filter_strategies = 1;
    if (!zopfli)
        options.use_zopfli = 0;
    return options;
}

QByteArray ZopfliTrials::oneCall() const
{
    ZopfliPng::reach(Step::OneCall);
    return m_library.optimize(m_png, m_defaults);
}

void ZopfliTrials::runTrial(int i)
{
    ZopfliPng::reach(Step::Trial);
    m_trials[size_t(i)] = m_library.optimize(m_png, single(i, false));
    if (m_trials[size_t(i)].isEmpty())
        m_refused = true;
}

void ZopfliTrials::measure(int i)
{
    const QByteArray &trial = m_trials[size_t(i)];
    if (trial.isEmpty())
        return;
    ZopfliPng::reach(Step::Measure);
    // The trial was written with a 32 KiB window; the library measures it with its 8 KiB one.
    const ImageData data = readImageData(trial);
    if (data.chunks != 1)
        return;
    const qint64 size = m_library.quickDeflateSize(data.filtered);
    // Below this the library also tries the picture without its palette: it cannot be told.
    if (size < 0 || size + 6 < kPaletteRetrySize || data.streamSize < kPaletteRetrySize)
        return;
    // The zlib header and checksum around the deflate stream.
    m_sizes[size_t(i)] = trial.size() - data.streamSize + size + 6;
}

int ZopfliTrials::firstSmallest(const std::function<qint64(int)> &sizeOf) const
{
    int best = -1;
    for (int i = 0; i < kCount; ++i) {
        const qint64 size = sizeOf(i);
        if (size < 0)
            return -1;
        if (best < 0 || size < sizeOf(best))
            best = i;
    }
    return best;
}

QByteArray ZopfliTrials::finalPass(int strategy, const QByteArray &trial, qint64 mostWorkers) const
{
    if (cancelled())
        return {};
    ZopfliPng::reach(Step::FinalPass);
    if (m_defaults.use_zopfli) {
        const ImageData data = readImageData(trial);
        // One block: the library's own call is as fast.
        if (data.first >= 0 && data.streamSize >= kPaletteRetrySize && data.filtered.size() > ZopfliBlocks::kBlockSize) {
            ZopfliBlocks::Deflation deflation(
                m_library, data.filtered, m_iterations,
                workers(ZopfliBlocks::blockMemory(data.filtered), std::min<qint64>(m_blocks, mostWorkers)), m_cancelled);
            QByteArray r = withImageData(trial, data, deflation.finish());
            if (!r.isEmpty() || cancelled())
                return r;
        }
    }
    ZopfliPng::reach(Step::LibraryFinalPass);
    return m_library.optimize(m_png, single(strategy, true));
}

QByteArray ZopfliTrials::run()
{
    if (cancelled())
        return {};
    // Where the trials' sizes could not be told (the library also tries small pictures without
    // their palette), the concurrent work cannot help. Rows of one block still have their trials
    // at once; their final pass is the library's own.
    if (!m_defaults.auto_filter_strategy || !m_library.hasDeflate() || m_imageData < kPaletteRetrySize)
        return oneCall();
    // Each trial is measured as it ends, beside the other trials: a final pass started on a guess
    // before the measurements choose costs the blocks it compressed where the guess is wrong.
    return measuredAsTheyEnd();
}

QByteArray ZopfliTrials::measuredAsTheyEnd()
{
    std::mutex keptMutex;
    int kept = -1;
    TaskGroup trials;
    trials.run(
        kCount, workers(m_memory.trial, std::min(kCount, m_cores)),
        [&](int i) {
            runTrial(i);
            measure(i);
            const std::lock_guard lock(keptMutex);
            const qint64 size = m_sizes[size_t(i)];
            if (size >= 0 && (kept < 0 || size < m_sizes[size_t(kept)] || (size == m_sizes[size_t(kept)] && i < kept))) {
                if (kept >= 0)
                    m_trials[size_t(kept)].clear();
                kept = i;
            } else {
                m_trials[size_t(i)].clear();
            }
        },
        m_cancelled);

    // A palette image's rows are nearly always what the chosen trial gives too (filter type 0 on
    // every row, or the input's own filters, in the input's colour mode), so the final pass starts
    // on them with the trials where memory for them and a block is free now; it is kept where
    // the chosen trial's rows are those bytes.
    ImageData input;
    qint64 inputBlock = 0;
    MemoryReservoir::Share early;
    std::optional<ZopfliBlocks::Deflation> started;
    if (m_memory.palette && m_defaults.use_zopfli && m_reservoir)
        early = m_reservoir->tryAcquire(m_memory.finalPass + m_memory.block);
    if (early.isValid()) {
        input = readImageData(m_png);
        if (input.first >= 0 && input.streamSize >= kPaletteRetrySize && input.filtered.size() > ZopfliBlocks::kBlockSize) {
            inputBlock = ZopfliBlocks::blockMemory(input.filtered);
            if (early.tryGrow(std::max<qint64>(0, inputBlock - m_memory.block))) {
                ZopfliPng::reach(Step::FinalPass);
                started.emplace(m_library, input.filtered, m_iterations,
                                workers(inputBlock, std::min<qint64>(m_blocks, m_cores)), m_cancelled);
            }
        }
    }

    if (!trials.wait() || m_refused)
        return {};
    const int best = firstSmallest([&](int i) { return m_sizes[size_t(i)]; });
    // A trial the library would measure otherwise: its own search decides.
    if (best < 0)
        return cancelled() ? QByteArray() : oneCall();
    const QByteArray &chosenTrial = m_trials[size_t(best)];
    if (started) {
        const ImageData chosen = readImageData(chosenTrial);
        if (chosen.first >= 0 && chosen.filtered == input.filtered) {
            // The trials' memory is back: more blocks at once.
            started->grow(workers(inputBlock, std::min<qint64>(m_blocks, m_cores)));
            QByteArray r = withImageData(chosenTrial, chosen, started->finish());
            if (!r.isEmpty() || cancelled())
                return r;
        }
        started.reset();
    }
    input = {};
    early.release();
    return finalPass(best, chosenTrial, m_cores);
}
