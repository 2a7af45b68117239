#include "codecs/ZopfliPng.h"

#include <QThread>
#include <QThreadPool>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <latch>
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

namespace {

// The strategies the library's automatic choice tries, in its order (ZopfliPNGFilterStrategy:
// filter types 0 to 4 for every row, minimum sum, entropy, predefined by the input's rows).
constexpr std::array<int, 8> kTrialStrategies = {0, 1, 2, 3, 4, 5, 6, 7};

// What the concurrent trials may hold at once, besides the caller's own data.
constexpr qint64 kTrialMemory = 768ll * 1024 * 1024;

// Worker threads of the filter trials, bounded to the cores; they run nothing that waits.
QThreadPool &trialPool()
{
    // Deliberately leaked, as the library binding is.
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setObjectName(QStringLiteral("zopflipng filter trials"));
        p->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        return p;
    }();
    return *pool;
}

} // namespace

CZopfliPNGOptions ZopfliPng::options(int iterations, const char *const *keepChunks, int keepCount) const
{
    CZopfliPNGOptions options;
    m_setDefaults(&options);
    // The library copies the names and never writes through them.
    options.keepchunks = const_cast<char **>(keepChunks);
    options.num_keepchunks = keepCount;
    options.num_iterations = iterations;
    options.num_iterations_large = iterations;
    return options;
}

QByteArray ZopfliPng::run(const QByteArray &png, const CZopfliPNGOptions &options) const
{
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

QByteArray ZopfliPng::optimizeInOneCall(const QByteArray &png, int iterations, const char *const *keepChunks,
                                        int keepCount) const
{
    if (!m_optimize || png.isEmpty())
        return {};
    return run(png, options(iterations, keepChunks, keepCount));
}

QByteArray ZopfliPng::optimize(const QByteArray &png, int iterations, const char *const *keepChunks,
                               int keepCount, qint64 rawSize) const
{
    if (!m_optimize || png.isEmpty())
        return {};
    const CZopfliPNGOptions defaults = options(iterations, keepChunks, keepCount);
    if (!defaults.auto_filter_strategy)
        return run(png, defaults);

    // Each trial alone: its strategy, quick compression. Every trial holds the image and its
    // filtered rows, so large images run fewer at a time.
    std::array<int, kTrialStrategies.size()> strategies = kTrialStrategies;
    std::array<qsizetype, kTrialStrategies.size()> sizes{};
    const qint64 perTrial = 3 * std::max<qint64>(1, rawSize);
    const int workers = int(std::clamp<qint64>(kTrialMemory / perTrial, 1,
                                               std::min<qint64>(qint64(strategies.size()), trialPool().maxThreadCount())));
    std::atomic_int next{0};
    std::latch done(workers);
    for (int w = 0; w < workers; ++w) {
        trialPool().start([&] {
            for (int i = next++; i < int(strategies.size()); i = next++) {
                CZopfliPNGOptions trial = defaults;
                trial.auto_filter_strategy = 0;
                trial.filter_strategies = &strategies[size_t(i)];
                trial.num_filter_strategies = 1;
                trial.use_zopfli = 0;
                const QByteArray r = run(png, trial);
                sizes[size_t(i)] = r.isEmpty() ? -1 : r.size();
            }
            done.count_down();
        });
    }
    done.wait();

    size_t best = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] < 0)
            return {};
        if (sizes[i] < sizes[best])
            best = i;
    }
    CZopfliPNGOptions final = defaults;
    final.auto_filter_strategy = 0;
    final.filter_strategies = &strategies[best];
    final.num_filter_strategies = 1;
    return run(png, final);
}
