#include "codecs/ZopfliPng.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TINDREL_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TINDREL_SANITIZER_RUNTIME 1
#endif
#endif

ZopfliPng::ZopfliPng(const char *libraryName)
{
#ifdef TINDREL_SANITIZER_RUNTIME
    // The sanitizer runtimes abort on RTLD_DEEPBIND, and without it the library's LodePNG
    // would bind to ours.
    Q_UNUSED(libraryName);
    m_error = QStringLiteral("zopflipng is not loaded in sanitizer builds");
#else
    m_handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!m_handle) {
        m_error = QString::fromLocal8Bit(dlerror());
        return;
    }
    m_setDefaults = reinterpret_cast<CZopfliPNGSetDefaultsFunction>(dlsym(m_handle, "CZopfliPNGSetDefaults"));
    auto optimize = reinterpret_cast<CZopfliPNGOptimizeFunction>(dlsym(m_handle, "CZopfliPNGOptimize"));
    if (!m_setDefaults || !optimize) {
        m_error = QStringLiteral("%1 lacks the CZopfliPNG interface").arg(QString::fromLocal8Bit(libraryName));
        m_setDefaults = nullptr;
        dlclose(m_handle);
        m_handle = nullptr;
        return;
    }
    m_optimize = optimize;
#endif
}

ZopfliPng::~ZopfliPng()
{
    if (m_handle)
        dlclose(m_handle);
}

const ZopfliPng &ZopfliPng::shared()
{
    // Deliberately leaked: encoder threads may still be inside the library during exit.
    static const ZopfliPng *const instance = new ZopfliPng();
    return *instance;
}

QByteArray ZopfliPng::optimize(const QByteArray &png, int iterations, const char *const *keepChunks,
                               int keepCount) const
{
    if (!m_optimize || png.isEmpty())
        return {};
    CZopfliPNGOptions options;
    m_setDefaults(&options);
    // The library copies the names and never writes through them.
    options.keepchunks = const_cast<char **>(keepChunks);
    options.num_keepchunks = keepCount;
    options.num_iterations = iterations;
    options.num_iterations_large = iterations;

    unsigned char *result = nullptr;
    size_t resultSize = 0;
    const int status = m_optimize(reinterpret_cast<const unsigned char *>(png.constData()), size_t(png.size()),
                                  &options, 0, &result, &resultSize);
    // The C interface hands out a malloc'ed buffer.
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(result, &std::free);
    if (status != 0 || !result || resultSize == 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(result), qsizetype(resultSize));
}
