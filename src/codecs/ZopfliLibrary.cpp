/*
 * Binds libzopflipng at run time. It loads the library and looks up the CZopfliPNG entry points
 * together with the library's own free and calloc, then the optional zopfli and LodePNG deflate
 * entry points. Memory the library hands back is always freed through the looked-up free. None of
 * the methods check their function pointers: options() and optimize() need isAvailable(), while
 * deflateOptions(), deflatePart(), deflate() and quickDeflateSize() need hasDeflate().
 */
#include "codecs/ZopfliLibrary.h"

#include <dlfcn.h>

#include <memory>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Chooses the dlmopen branch below.
#define TINDREL_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TINDREL_SANITIZER_RUNTIME 1
#endif
#endif

ZopfliLibrary::ZopfliLibrary(const char *libraryName)
{
#ifdef TINDREL_SANITIZER_RUNTIME
    // The sanitizer runtimes abort on RTLD_DEEPBIND; a namespace of its own keeps the library's
    // LodePNG calls on its own copy all the same, past the runtime's interceptors.
    m_handle = dlmopen(LM_ID_NEWLM, libraryName, RTLD_NOW | RTLD_LOCAL);
#else
    m_handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
#endif
    if (!m_handle) {
        // dlerror describes the failed load; no symbol is looked up after it.
        m_error = QString::fromLocal8Bit(dlerror());
        return;
    }
    m_setDefaults = reinterpret_cast<CZopfliPNGSetDefaultsFunction>(dlsym(m_handle, "CZopfliPNGSetDefaults"));
    // Held in a local until all four required symbols are found, so m_optimize, and with it
    // isAvailable(), stays null on failure.
    auto optimize = reinterpret_cast<CZopfliPNGOptimizeFunction>(dlsym(m_handle, "CZopfliPNGOptimize"));
    // Found among the library's dependencies: its own C library's.
    m_free = reinterpret_cast<void (*)(void *)>(dlsym(m_handle, "free"));
    m_calloc = reinterpret_cast<void *(*)(size_t, size_t)>(dlsym(m_handle, "calloc"));
    if (!m_setDefaults || !optimize || !m_free || !m_calloc) {
        m_error = QStringLiteral("%1 lacks the CZopfliPNG interface").arg(QString::fromLocal8Bit(libraryName));
        m_setDefaults = nullptr;
        dlclose(m_handle);
        m_handle = nullptr;
        return;
    }
    // Set only here, after every required symbol resolved.
    m_optimize = optimize;
    m_initOptions = reinterpret_cast<ZopfliInitOptionsFunction>(dlsym(m_handle, "ZopfliInitOptions"));
    m_deflatePart = reinterpret_cast<ZopfliDeflatePartFunction>(dlsym(m_handle, "ZopfliDeflatePart"));
    m_deflate = reinterpret_cast<ZopfliDeflateFunction>(dlsym(m_handle, "ZopfliDeflate"));
    // Its LodePNG is C++ there: lodepng_deflate(unsigned char**, size_t*, const unsigned char*,
    // size_t, const LodePNGCompressSettings*).
    m_lodePngDeflate = reinterpret_cast<LibraryLodePngDeflateFunction>(
        dlsym(m_handle, "_Z15lodepng_deflatePPhPmPKhmPK23LodePNGCompressSettings"));
    // All or nothing: hasDeflate() tests only m_deflatePart, so the other three must be cleared
    // with it for that test to cover them.
    if (!m_initOptions || !m_deflatePart || !m_deflate || !m_lodePngDeflate) {
        m_initOptions = nullptr;
        m_deflatePart = nullptr;
        m_deflate = nullptr;
        m_lodePngDeflate = nullptr;
    }
}

ZopfliLibrary::~ZopfliLibrary()
{
    if (m_handle)
        dlclose(m_handle);
}

CZopfliPNGOptions ZopfliLibrary::options(int iterations, const char *const *keepChunks, int keepCount) const
{
    CZopfliPNGOptions options;
    // The library's defaults first; only the fields below override them.
    m_setDefaults(&options);
    // The library copies the names and never writes through them.
    options.keepchunks = const_cast<char **>(keepChunks);
    options.num_keepchunks = keepCount;
    options.num_iterations = iterations;
    options.num_iterations_large = iterations;
    return options;
}

QByteArray ZopfliLibrary::optimize(const QByteArray &png, const CZopfliPNGOptions &options) const
{
    unsigned char *result = nullptr;
    size_t resultSize = 0;
    // Verbosity 0. On success the library allocates `result`.
    const int status = m_optimize(reinterpret_cast<const unsigned char *>(png.constData()), size_t(png.size()),
                                  &options, 0, &result, &resultSize);
    // Freed with the library's free on every return below, including a reported failure. A null
    // result skips the deleter.
    const std::unique_ptr<unsigned char, void (*)(void *)> owner(result, m_free);
    if (status != 0 || !result || resultSize == 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(result), qsizetype(resultSize));
}

ZopfliOptions ZopfliLibrary::deflateOptions(int iterations) const
{
    ZopfliOptions options;
    m_initOptions(&options);
    options.numiterations = iterations;
    return options;
}

void ZopfliLibrary::deflatePart(const ZopfliOptions &options, bool final, const unsigned char *in, size_t start,
                                size_t end, unsigned char *bp, unsigned char **out, size_t *outSize) const
{
    // btype 2 asks for dynamic Huffman blocks. `final` becomes the library's 1 or 0 flag.
    m_deflatePart(&options, 2, final ? 1 : 0, in, start, end, bp, out, outSize);
}

QByteArray ZopfliLibrary::deflate(const QByteArray &data, int iterations) const
{
    const ZopfliOptions options = deflateOptions(iterations);
    unsigned char bp = 0;
    unsigned char *out = nullptr;
    size_t size = 0;
    // bp starts at 0 for a fresh stream; btype 2 and final 1 make every block dynamic, with the
    // last one final.
    m_deflate(&options, 2, 1, reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), &bp,
              &out, &size);
    const std::unique_ptr<unsigned char, void (*)(void *)> owner(out, m_free);
    return QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
}

qint64 ZopfliLibrary::quickDeflateSize(const QByteArray &data) const
{
    // LodePNG's defaults with the trial's window.
    const LibraryLodePngCompressSettings settings{2, 1, 8192, 3, 128, 1, nullptr, nullptr, nullptr};
    unsigned char *out = nullptr;
    size_t size = 0;
    const unsigned error = m_lodePngDeflate(&out, &size, reinterpret_cast<const unsigned char *>(data.constData()),
                                            size_t(data.size()), &settings);
    // Freed whatever the error code; free of a null pointer does nothing.
    m_free(out);
    // A nonzero LodePNG error gives -1, so callers can tell failure from a size.
    return error == 0 ? qint64(size) : -1;
}
