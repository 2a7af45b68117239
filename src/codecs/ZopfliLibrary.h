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
// namespace's free, which release() is in every build. A missing library leaves it unavailable.
// Every call may run on any thread at once.
class ZopfliLibrary
{
public:
    explicit ZopfliLibrary(const char *libraryName);
    ~ZopfliLibrary();
    ZopfliLibrary(const ZopfliLibrary &) = delete;
    ZopfliLibrary &operator=(const ZopfliLibrary &) = delete;

    // The CZopfliPNG interface.
    bool isAvailable() const { return m_optimize != nullptr; }
    // zopfli's and LodePNG's deflate besides it, for work split at the library's block boundaries.
    bool hasDeflate() const { return m_deflatePart != nullptr; }
    // Why the library is unavailable; empty when it is available.
    QString errorString() const { return m_error; }

    // The library's defaults with `iterations` for small and large images and the kept chunks.
    CZopfliPNGOptions options(int iterations, const char *const *keepChunks, int keepCount) const;
    // CZopfliPNGOptimize; empty when it reports a failure.
    QByteArray optimize(const QByteArray &png, const CZopfliPNGOptions &options) const;

    ZopfliOptions deflateOptions(int iterations) const;
    // ZopfliDeflatePart on in[start, end) with dynamic blocks, appending to the library's buffer
    // `*out` from the bit position `*bp` of its last byte.
    void deflatePart(const ZopfliOptions &options, bool final, const unsigned char *in, size_t start, size_t end,
                     unsigned char *bp, unsigned char **out, size_t *outSize) const;
    // ZopfliDeflate over all of `data`, the last block final.
    QByteArray deflate(const QByteArray &data, int iterations) const;
    // The size of LodePNG's raw deflate stream of `data` with an 8 KiB window, as the library
    // measures its filter trials; -1 on failure.
    qint64 quickDeflateSize(const QByteArray &data) const;

    // Buffers that pass into and out of the library, in its own C library's heap.
    void *allocateZeroed(size_t size) const { return m_calloc(1, size); }
    void release(void *buffer) const { m_free(buffer); }

private:
    void *m_handle = nullptr;
    CZopfliPNGSetDefaultsFunction m_setDefaults = nullptr;
    CZopfliPNGOptimizeFunction m_optimize = nullptr;
    ZopfliInitOptionsFunction m_initOptions = nullptr;
    ZopfliDeflatePartFunction m_deflatePart = nullptr;
    ZopfliDeflateFunction m_deflate = nullptr;
    LibraryLodePngDeflateFunction m_lodePngDeflate = nullptr;
    void (*m_free)(void *) = nullptr;
    void *(*m_calloc)(size_t, size_t) = nullptr;
    QString m_error;
};
