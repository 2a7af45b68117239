#pragma once

#include "codecs/ZopfliLibrary.h"
#include "codecs/ZopfliBlocks.h"

#include <QByteArray>
#include <QString>

// zopflipng's whole recompression of a PNG, its work spread over the cores with the bytes of the
// library's own one call (ZopfliLibrary loads the library).
class ZopfliPng
{
public:
    static constexpr const char *kLibraryName = "libzopflipng.so.1";

    // The steps of optimize(), for tests: a hook set with setStepHook is called at the start of
    // each, on the thread that runs it, and may throw there as a failed allocation would.
    enum class Step { OneCall, Trial, Block, FinalPass };
    using StepHook = void (*)(Step step);
    static void setStepHook(StepHook hook);
    // Called by the optimiser's parts at the start of each step.
    static void reach(Step step);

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
    // is unavailable or reports a failure. Any thread; no shared state.
    //
    // The library's automatic filter choice tries each filter strategy with quick compression
    // (LodePNG's deflate with an 8 KiB window) and keeps the first smallest; here those trials
    // run concurrently on a pool bounded to the cores, each measured as the library measures
    // it, the same strategy is kept, and the final compression of that trial's filtered rows
    // runs in the library's own blocks of kBlockSize bytes concurrently (deflate()), so the
    // bytes are those of optimizeInOneCall. For a palette image that final compression starts
    // with the trials, on the input's own rows, and is kept where the chosen trial's rows are
    // the same bytes. Where that cannot help (image data under 4 KiB, filtered rows of one
    // block, an entry point missing) it is the library's one call and nothing else.
    //
    // The work held at once is bounded by the image's size as the library decodes it (RGBA of
    // 8 or 16 bits, whatever the colour type): large images run fewer trials and blocks at once,
    // with the same bytes. Every task has ended when this returns; an exception in one, such as
    // a failed allocation, is thrown here as std::bad_alloc.
    QByteArray optimize(const QByteArray &png, int iterations, const char *const *keepChunks,
                        int keepCount) const;

    // The same in one call of the library, which runs the filter trials one after another.
    QByteArray optimizeInOneCall(const QByteArray &png, int iterations, const char *const *keepChunks,
                                 int keepCount) const;

    // The library deflates its input in independent blocks of this many bytes, one after another
    // into one bit stream (ZOPFLI_MASTER_BLOCK_SIZE).
    static constexpr qint64 kBlockSize = ZopfliBlocks::kBlockSize;

    // What optimize()'s tasks may hold at once besides the image's decode: about a trial or a
    // block more than the library's one call holds, so that a batch's peak stays near the one
    // call's. Less runs fewer at once, down to one; set it before any call.
    static constexpr qint64 kPoolShare = 128ll * 1024 * 1024;
    void setPoolShare(qint64 bytes) { m_poolShare = bytes; }

    // The raw deflate stream zopfli writes for `data` with `iterations` (dynamic blocks, the
    // last one final), its blocks compressed concurrently and joined bit by bit. A block is
    // compressed again at its real bit offset where it holds a stored block, whose padding to a
    // byte boundary depends on that offset. Empty when the library is unavailable. Any thread;
    // throws std::bad_alloc as optimize() does.
    QByteArray deflate(const QByteArray &data, int iterations) const;
    // The same stream from the library's one call over all blocks.
    QByteArray deflateInOneCall(const QByteArray &data, int iterations) const;

private:
    // The size the library's own trial of this strategy has: `trial` (written with a 32 KiB
    // window) with its image data deflated with the trial's 8 KiB window; -1 where it cannot
    // be told, or where the library would also try the picture without its palette.
    qint64 sizeOfLibraryTrial(const QByteArray &trial) const;
    // A trial's PNG with its image data deflated as the library's final compression would, on
    // at most `mostWorkers` pool threads whose blocks fit in `memory` together; empty where that
    // cannot be shown to give the library's bytes.
    QByteArray withFinalImageData(const QByteArray &trial, int iterations, qint64 memory, int mostWorkers) const;

    ZopfliLibrary m_library;
    qint64 m_poolShare = kPoolShare;
};
