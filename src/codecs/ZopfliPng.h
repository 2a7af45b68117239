#pragma once

#include "codecs/ZopfliLibrary.h"
#include "codecs/ZopfliBlocks.h"

#include <QByteArray>
#include <QString>

#include <functional>

class MemoryReservoir;

// zopflipng's whole recompression of a PNG, its work spread over the cores with the bytes of the
// library's own one call (ZopfliLibrary loads the library).
class ZopfliPng
{
public:
    static constexpr const char *kLibraryName = "libzopflipng.so.1";

    // The steps of optimize(), for tests: a hook set with setStepHook is called at the start of
    // each, on the thread that runs it, and may throw there as a failed allocation would.
    // OneCall: the library's own call does all the work; LibraryFinalPass: it makes the final
    // pass of the chosen trial alone.
    enum class Step { OneCall, Trial, Measure, Block, FinalPass, LibraryFinalPass };
    using StepHook = void (*)(Step step);
    static void setStepHook(StepHook hook);
    // Called by the optimiser's parts at the start of each step.
    static void reach(Step step);
    // A step's name for what the hook's users print.
    static const char *stepName(Step step);
    // Test hook: called with each joined deflate stream before it is checked against its input.
    static void setJoinHook(ZopfliBlocks::JoinHook hook) { ZopfliBlocks::setJoinHook(hook); }

    explicit ZopfliPng(const char *libraryName = kLibraryName);
    ZopfliPng(const ZopfliPng &) = delete;
    ZopfliPng &operator=(const ZopfliPng &) = delete;

    // The process-wide binding, loaded on first use and never unloaded. Any thread.
    static const ZopfliPng &shared();

    bool isAvailable() const { return m_library.isAvailable(); }
    // Why the library is unavailable; empty when it is available.
    QString errorString() const { return m_library.errorString(); }

    // Recompresses a whole PNG stream with `iterations` for both small and large images,
    // keeping the listed ancillary chunk types and dropping the others. Empty when the library
    // is unavailable or reports a failure, and when `cancelled` answers true. Any thread; no
    // shared state.
    //
    // The library's automatic filter choice tries each filter strategy with quick compression
    // (LodePNG's deflate with an 8 KiB window) and keeps the first smallest; here those trials
    // run concurrently on the task pool, each measured as the library measures it, the same
    // strategy is kept, and the final compression of that trial's filtered rows runs in the
    // library's own blocks of kBlockSize bytes concurrently (deflate()), so the bytes are those
    // of optimizeInOneCall. For a palette image that final compression starts with the trials,
    // on the input's own rows, and is kept where the chosen trial's rows are the same bytes.
    // Where that cannot help (image data under 4 KiB, filtered rows of one block, an entry
    // point missing) it is the library's one call and nothing else.
    //
    // The caller holds the memory of the least work at once (PngOptimizer::StepMemory's
    // leastWork); every trial, measurement and block beyond it runs only on memory taken from
    // the reservoir for it, now or not at all, up to the cores the process may use. The cancel
    // check is asked between those tasks, on the pool's threads; once it answers true no task
    // starts, and the call returns empty when those running have ended. Every task has ended
    // when this returns; an exception in one, such as a failed allocation, is thrown here as
    // std::bad_alloc.
    QByteArray optimize(const QByteArray &png, int iterations, const char *const *keepChunks, int keepCount,
                        const std::function<bool()> &cancelled = {}) const;

    // The same in one call of the library, which runs the filter trials one after another.
    QByteArray optimizeInOneCall(const QByteArray &png, int iterations, const char *const *keepChunks,
                                 int keepCount) const;

    // The library deflates its input in independent blocks of this many bytes, one after another
    // into one bit stream (ZOPFLI_MASTER_BLOCK_SIZE).
    static constexpr qint64 kBlockSize = ZopfliBlocks::kBlockSize;

    // The reservoir the work beyond the least takes its memory from: the process's unless set,
    // before any call.
    void setReservoir(MemoryReservoir *reservoir) { m_reservoir = reservoir; }

    // The raw deflate stream zopfli writes for `data` with `iterations` (dynamic blocks, the
    // last one final), its blocks compressed concurrently and joined bit by bit. A block is
    // compressed again at its real bit offset where it holds a stored block, whose padding to a
    // byte boundary depends on that offset; a joined stream that does not inflate to `data`
    // gives way to the library's one call. Empty when the library is unavailable or when
    // cancelled. Any thread; throws std::bad_alloc as optimize() does.
    QByteArray deflate(const QByteArray &data, int iterations, const std::function<bool()> &cancelled = {}) const;
    // The same stream from the library's one call over all blocks.
    QByteArray deflateInOneCall(const QByteArray &data, int iterations) const;

private:
    ZopfliLibrary m_library;
    MemoryReservoir *m_reservoir;
};
