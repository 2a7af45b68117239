#pragma once

#include <QByteArray>
#include <QString>

#include <zopfli/zopfli.h>

#include <cstddef>

// The C interface of zopflipng as laid out in zopfli 1.0.3 (zopflipng_lib.h). Debian's
// libzopfli-dev ships the library without that header, so it is declared here.
extern "C" {
struct CZopfliPNGOptions
{
    int lossy_transparent;
    int lossy_8bit;
    int *filter_strategies; // enum ZopfliPNGFilterStrategy *
    int num_filter_strategies;
    int auto_filter_strategy;
    char **keepchunks;
    int num_keepchunks;
    int use_zopfli;
    int num_iterations;
    int num_iterations_large;
    int block_split_strategy;
};

using CZopfliPNGSetDefaultsFunction = void (*)(CZopfliPNGOptions *options);
using CZopfliPNGOptimizeFunction = int (*)(const unsigned char *origpng, size_t origpng_size,
                                           const CZopfliPNGOptions *options, int verbose,
                                           unsigned char **resultpng, size_t *resultpng_size);
}

// zopfli's own entry points (zopfli.h, deflate.h), as the library carries its copy.
using ZopfliInitOptionsFunction = void (*)(ZopfliOptions *options);
using ZopfliDeflatePartFunction = void (*)(const ZopfliOptions *options, int btype, int final,
                                           const unsigned char *in, size_t instart, size_t inend,
                                           unsigned char *bp, unsigned char **out, size_t *outsize);
// LodePNG's deflate as the library's own copy declares it (lodepng.h of that copy).
struct LibraryLodePngCompressSettings
{
    unsigned btype;
    unsigned use_lz77;
    unsigned windowsize;
    unsigned minmatch;
    unsigned nicematch;
    unsigned lazymatching;
    void *custom_zlib;
    void *custom_deflate;
    const void *custom_context;
};
static_assert(sizeof(LibraryLodePngCompressSettings) == 48);
using LibraryLodePngDeflateFunction = unsigned (*)(unsigned char **out, size_t *outsize, const unsigned char *in,
                                                   size_t insize, const LibraryLodePngCompressSettings *settings);
using ZopfliDeflateFunction = void (*)(const ZopfliOptions *options, int btype, int final, const unsigned char *in,
                                       size_t insize, unsigned char *bp, unsigned char **out, size_t *outsize);

// The layout CZopfliPNGSetDefaults of libzopflipng.so.1.0.3 writes (checked against its code).
static_assert(offsetof(CZopfliPNGOptions, keepchunks) == 0x18);
static_assert(offsetof(CZopfliPNGOptions, num_keepchunks) == 0x20);
static_assert(offsetof(CZopfliPNGOptions, num_iterations) == 0x28);
static_assert(offsetof(CZopfliPNGOptions, num_iterations_large) == 0x2c);
static_assert(sizeof(CZopfliPNGOptions) == 0x38);

// Run-time binding of libzopflipng. It is loaded with dlopen, never linked: Debian's copy
// carries an older LodePNG under the same C++ symbol names as liblodepng, with other struct
// layouts, and linking both lets one copy shadow the other. RTLD_LOCAL keeps its symbols out of
// the process scope and RTLD_DEEPBIND keeps its own LodePNG calls on its own copy. The sanitizer
// runtimes refuse RTLD_DEEPBIND, so sanitizer builds load it with dlmopen into a link-map
// namespace of its own, with its own C library: memory it allocates is freed with that
// namespace's free, which m_free is in every build. A missing library leaves it unavailable.
class ZopfliPng
{
public:
    static constexpr const char *kLibraryName = "libzopflipng.so.1";

    // The steps of optimize(), for tests: a hook set with setStepHook is called at the start of
    // each, on the thread that runs it, and may throw there as a failed allocation would.
    enum class Step { OneCall, Trial, Block, FinalPass };
    using StepHook = void (*)(Step step);
    static void setStepHook(StepHook hook);

    explicit ZopfliPng(const char *libraryName = kLibraryName);
    ~ZopfliPng();
    ZopfliPng(const ZopfliPng &) = delete;
    ZopfliPng &operator=(const ZopfliPng &) = delete;

    // The process-wide binding, loaded on first use and never unloaded. Any thread.
    static const ZopfliPng &shared();

    bool isAvailable() const { return m_optimize != nullptr; }
    // Why the library is unavailable; empty when it is available.
    QString errorString() const { return m_error; }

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
    static constexpr qint64 kBlockSize = 1000000;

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
    class BlockDeflation;
    QByteArray finishDeflate(BlockDeflation *deflation) const;

    CZopfliPNGOptions options(int iterations, const char *const *keepChunks, int keepCount) const;
    QByteArray run(const QByteArray &png, const CZopfliPNGOptions &options) const;
    ZopfliOptions deflateOptions(int iterations) const;
    // A trial's PNG with its image data deflated as the library's final compression would, on
    // at most `mostWorkers` pool threads whose blocks fit in `memory` together; empty where that
    // cannot be shown to give the library's bytes.
    QByteArray withFinalImageData(const QByteArray &trial, int iterations, qint64 memory, int mostWorkers) const;
    // The size the library's own trial of this strategy has: `trial` (written with a 32 KiB
    // window) with its image data deflated with the trial's 8 KiB window; -1 where it cannot
    // be told, or where the library would also try the picture without its palette.
    qint64 sizeOfLibraryTrial(const QByteArray &trial) const;

    void *m_handle = nullptr;
    CZopfliPNGSetDefaultsFunction m_setDefaults = nullptr;
    CZopfliPNGOptimizeFunction m_optimize = nullptr;
    ZopfliInitOptionsFunction m_initOptions = nullptr;
    ZopfliDeflatePartFunction m_deflatePart = nullptr;
    ZopfliDeflateFunction m_deflate = nullptr;
    LibraryLodePngDeflateFunction m_lodePngDeflate = nullptr;
    // The C library the binding's own library uses, for the buffers that pass between them.
    void (*m_free)(void *) = nullptr;
    void *(*m_calloc)(size_t, size_t) = nullptr;
    qint64 m_poolShare = kPoolShare;
    QString m_error;
};
