#include "codecs/ZopfliPng.h"

#include "codecs/PngChunks.h"

#include <QThread>
#include <QScopeGuard>
#include <QThreadPool>

#include <dlfcn.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <functional>
#include <mutex>
#include <vector>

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
    // The library's own deflate, for the final compression split at its block boundaries.
    m_initOptions = reinterpret_cast<ZopfliInitOptionsFunction>(dlsym(m_handle, "ZopfliInitOptions"));
    m_deflatePart = reinterpret_cast<ZopfliDeflatePartFunction>(dlsym(m_handle, "ZopfliDeflatePart"));
    m_deflate = reinterpret_cast<ZopfliDeflateFunction>(dlsym(m_handle, "ZopfliDeflate"));
    // Its LodePNG is C++ there: lodepng_deflate(unsigned char**, size_t*, const unsigned char*,
    // size_t, const LodePNGCompressSettings*).
    m_lodePngDeflate = reinterpret_cast<LibraryLodePngDeflateFunction>(
        dlsym(m_handle, "_Z15lodepng_deflatePPhPmPKhmPK23LodePNGCompressSettings"));
    if (!m_initOptions || !m_deflatePart || !m_deflate || !m_lodePngDeflate) {
        m_initOptions = nullptr;
        m_deflatePart = nullptr;
        m_deflate = nullptr;
        m_lodePngDeflate = nullptr;
    }
#endif
}

ZopfliPng::~ZopfliPng()
{
    {
        std::unique_lock lock(m_deflationsMutex);
        m_deflationsEnded.wait(lock, [this] { return m_deflations == 0; });
    }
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

using namespace PngChunks;

namespace {

// Bit streams as deflate writes them: bytes filled from the least significant bit.
struct BitStream
{
    QByteArray bytes;
    qint64 bits = 0;
};

// Appends `bits` bits that start at bit 0 of `data`.
void appendBits(BitStream *stream, const unsigned char *data, qint64 bits)
{
    if (bits <= 0)
        return;
    const qsizetype count = qsizetype((bits + 7) / 8);
    const int shift = int(stream->bits & 7);
    if (shift == 0) {
        stream->bytes.append(reinterpret_cast<const char *>(data), count);
    } else {
        char &last = stream->bytes[stream->bytes.size() - 1];
        last = char(uchar(last) | uchar(data[0] << shift));
        for (qsizetype i = 0; i < count; ++i) {
            unsigned v = unsigned(data[i]) >> (8 - shift);
            if (i + 1 < count)
                v |= unsigned(data[i + 1]) << shift;
            stream->bytes.append(char(v & 0xff));
        }
    }
    stream->bits += bits;
    stream->bytes.truncate(qsizetype((stream->bits + 7) / 8));
}

// One block's deflate output, malloc'ed by the library.
struct DeflatedBlock
{
    unsigned char *data = nullptr;
    size_t size = 0;
    unsigned char bp = 0; // the library's bit position in the last byte
    int startBit = 0;     // where the first bit was written in byte 0
    bool holdsStored = false;

    qint64 bits() const { return qint64(size) * 8 - (bp ? 8 - bp : 0) - startBit; }
    void release()
    {
        std::free(data);
        data = nullptr;
        size = 0;
    }
};

int bitAt(const unsigned char *data, qint64 bit) { return (data[bit >> 3] >> (bit & 7)) & 1; }

// Whether the block's stream, written from bit 0, holds a stored block (or one this walk
// cannot read, which is treated the same). zlib stops at every block end; the next header's
// type bits are read there. `history` is the input before the block, which matches refer to.
bool holdsStoredBlock(const DeflatedBlock &block, const unsigned char *history, size_t historySize,
                      size_t outputSize)
{
    const qint64 bits = block.bits();
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return true;
    const std::unique_ptr<z_stream, int (*)(z_stream *)> owner(&z, &inflateEnd);
    const size_t window = std::min<size_t>(historySize, 32768);
    if (window > 0 && inflateSetDictionary(&z, history + historySize - window, uInt(window)) != Z_OK)
        return true;
    std::vector<unsigned char> out(outputSize + 1);
    z.next_in = block.data;
    z.avail_in = uInt(block.size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    qint64 header = 0;
    while (header + 3 <= bits) {
        const int type = bitAt(block.data, header + 1) | (bitAt(block.data, header + 2) << 1);
        if (type == 0 || type == 3)
            return true;
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END)
            return false;
        if (status != Z_OK || !(z.data_type & 128))
            return true;
        const qint64 next = qint64(z.total_in) * 8 - (z.data_type & 7);
        if (next <= header)
            return true;
        header = next;
    }
    return false;
}

// zlib's header as LodePNG writes it: deflate with a 32 KiB window, no dictionary, level 0.
constexpr char kZlibHeader[2] = {0x78, 0x01};

// Memory a block's compression holds (its longest-match cache and stores), for the bound on
// how many run at once.
constexpr qint64 kBlockMemory = 64ll * 1024 * 1024;

} // namespace

ZopfliOptions ZopfliPng::deflateOptions(int iterations) const
{
    ZopfliOptions options;
    m_initOptions(&options);
    options.numiterations = iterations;
    return options;
}

QByteArray ZopfliPng::deflateInOneCall(const QByteArray &data, int iterations) const
{
    if (!m_deflate)
        return {};
    const ZopfliOptions options = deflateOptions(iterations);
    unsigned char bp = 0;
    unsigned char *out = nullptr;
    size_t size = 0;
    m_deflate(&options, 2, 1, reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), &bp,
              &out, &size);
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(out, &std::free);
    return QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
}

// One deflate stream's blocks, compressed on the trial pool. Shared by the caller and the
// workers, so a deflation the caller drops lives until its running blocks end.
struct ZopfliPng::BlockDeflation
{
    BlockDeflation(const ZopfliPng *owner, const QByteArray &input, const ZopfliOptions &zopfliOptions)
        : owner(owner), data(input), options(zopfliOptions), deflatePart(owner->m_deflatePart),
          total(size_t(input.size())),
          count(std::max<size_t>(1, (total + size_t(kBlockSize) - 1) / size_t(kBlockSize))), blocks(count),
          workers(int(std::clamp<qint64>(kTrialMemory / kBlockMemory, 1,
                                         std::min<qint64>(qint64(count), trialPool().maxThreadCount())))),
          done(workers)
    {
        const std::lock_guard lock(owner->m_deflationsMutex);
        ++owner->m_deflations;
    }
    ~BlockDeflation()
    {
        for (DeflatedBlock &b : blocks)
            b.release();
        const std::lock_guard lock(owner->m_deflationsMutex);
        if (--owner->m_deflations == 0)
            owner->m_deflationsEnded.notify_all();
    }
    BlockDeflation(const BlockDeflation &) = delete;
    BlockDeflation &operator=(const BlockDeflation &) = delete;

    size_t blockStart(size_t i) const { return std::min(total, i * size_t(kBlockSize)); }
    size_t blockEnd(size_t i) const { return i + 1 == count ? total : blockStart(i + 1); }
    const unsigned char *in() const { return reinterpret_cast<const unsigned char *>(data.constData()); }

    DeflatedBlock compress(size_t i, int startBit) const
    {
        DeflatedBlock block;
        unsigned char bp = 0;
        if (startBit > 0) {
            // Written from bit `startBit` of a first byte the caller merges.
            block.data = static_cast<unsigned char *>(std::calloc(1, 1));
            if (!block.data)
                return block;
            block.size = 1;
            bp = uchar(startBit);
        }
        deflatePart(&options, 2, i + 1 == count, in(), blockStart(i), blockEnd(i), &bp, &block.data, &block.size);
        block.bp = bp;
        block.startBit = startBit;
        return block;
    }

    // Compresses blocks until none is left or the deflation is dropped.
    void work()
    {
        for (size_t i = next++; i < count && !dropped; i = next++) {
            blocks[i] = compress(i, 0);
            if (blocks[i].data)
                blocks[i].holdsStored = holdsStoredBlock(blocks[i], in(), blockStart(i), blockEnd(i) - blockStart(i));
        }
        done.count_down();
    }

    const ZopfliPng *const owner;
    const QByteArray data;
    const ZopfliOptions options;
    const ZopfliDeflatePartFunction deflatePart;
    const size_t total;
    const size_t count;
    std::vector<DeflatedBlock> blocks;
    std::atomic_size_t next{0};
    std::atomic_bool dropped{false};
    const int workers;
    std::latch done;
};

std::shared_ptr<ZopfliPng::BlockDeflation> ZopfliPng::startDeflate(const QByteArray &data, int iterations) const
{
    if (!m_deflatePart)
        return {};
    auto deflation = std::make_shared<BlockDeflation>(this, data, deflateOptions(iterations));
    for (int w = 0; w < deflation->workers; ++w)
        trialPool().start([deflation] { deflation->work(); });
    return deflation;
}

QByteArray ZopfliPng::finishDeflate(BlockDeflation *deflation) const
{
    deflation->done.wait();
    BitStream stream;
    for (size_t i = 0; i < deflation->count; ++i) {
        DeflatedBlock &block = deflation->blocks[i];
        if (!block.data)
            return {};
        const int offset = int(stream.bits & 7);
        if (offset != 0 && block.holdsStored) {
            // A stored block pads to a byte boundary: its bits depend on where it starts.
            block.release();
            block = deflation->compress(i, offset);
            if (!block.data)
                return {};
            char &last = stream.bytes[stream.bytes.size() - 1];
            last = char(uchar(last) | block.data[0]);
            stream.bytes.append(reinterpret_cast<const char *>(block.data + 1), qsizetype(block.size - 1));
            stream.bits += block.bits();
        } else {
            appendBits(&stream, block.data, block.bits());
        }
        block.release();
    }
    return stream.bytes;
}

QByteArray ZopfliPng::deflate(const QByteArray &data, int iterations) const
{
    const std::shared_ptr<BlockDeflation> deflation = startDeflate(data, iterations);
    return deflation ? finishDeflate(deflation.get()) : QByteArray();
}

namespace {

// A PNG's image data: where its chunks start and end, and their zlib stream inflated.
struct ImageData
{
    qsizetype first = -1;
    qsizetype end = -1;
    int chunks = 0;
    qsizetype streamSize = 0;
    QByteArray filtered;
};

ImageData readImageData(const QByteArray &png)
{
    if (!hasPngSignature(png))
        return {};
    ImageData data;
    QByteArray stream;
    qint64 guess = -1;
    bool apart = false;
    walkChunks(png, [&](const Chunk &chunk) {
        if (chunk.type == "IHDR" && chunk.length >= 13)
            guess = inflateGuess(chunk.data);
        if (chunk.type != "IDAT")
            return;
        // LodePNG writes them one after another.
        if (data.first < 0)
            data.first = chunk.offset;
        else if (data.end != chunk.offset)
            apart = true;
        stream.append(chunk.data, qsizetype(chunk.length));
        data.end = chunk.offset + chunk.wholeSize();
        ++data.chunks;
    });
    if (data.first < 0 || apart || guess < 0)
        return {};
    data.streamSize = stream.size();
    data.filtered = inflateImageData(stream, guess);
    if (data.filtered.isEmpty())
        return {};
    return data;
}

// Below this much image data the library also tries the picture without its palette and
// keeps the smaller.
constexpr qsizetype kPaletteRetrySize = 4096;

// `png` with its image data `data` replaced by one IDAT chunk around `deflated`, zopfli's raw
// stream of data.filtered; empty where the library would also try the picture without its
// palette.
QByteArray withImageData(const QByteArray &png, const ImageData &data, const QByteArray &deflated)
{
    if (deflated.isEmpty() || deflated.size() + 6 < kPaletteRetrySize)
        return {};
    QByteArray chunk;
    chunk.reserve(deflated.size() + 18);
    appendBigEndian32(&chunk, quint32(deflated.size() + 6));
    chunk.append("IDAT", 4);
    chunk.append(kZlibHeader, 2);
    chunk.append(deflated);
    appendBigEndian32(&chunk, quint32(libdeflate_adler32(1, data.filtered.constData(), size_t(data.filtered.size()))));
    appendBigEndian32(&chunk, quint32(libdeflate_crc32(0, chunk.constData() + 4, size_t(chunk.size() - 4))));
    return png.left(data.first) + chunk + png.mid(data.end);
}

} // namespace

qint64 ZopfliPng::sizeOfLibraryTrial(const QByteArray &trial) const
{
    if (!m_lodePngDeflate)
        return -1;
    const ImageData data = readImageData(trial);
    if (data.chunks != 1)
        return -1;
    // LodePNG's defaults with the trial's window.
    const LibraryLodePngCompressSettings settings{2, 1, 8192, 3, 128, 1, nullptr, nullptr, nullptr};
    unsigned char *out = nullptr;
    size_t size = 0;
    const unsigned error = m_lodePngDeflate(&out, &size, reinterpret_cast<const unsigned char *>(data.filtered.constData()),
                                            size_t(data.filtered.size()), &settings);
    std::free(out);
    if (error != 0 || qsizetype(size) + 6 < kPaletteRetrySize || data.streamSize < kPaletteRetrySize)
        return -1;
    // The zlib header and checksum around the deflate stream.
    return trial.size() - data.streamSize + qint64(size) + 6;
}

QByteArray ZopfliPng::withFinalImageData(const QByteArray &trial, int iterations) const
{
    if (!m_deflatePart)
        return {};
    const ImageData data = readImageData(trial);
    // One block: the library's own call is as fast.
    if (data.first < 0 || data.streamSize < kPaletteRetrySize || data.filtered.size() <= kBlockSize)
        return {};
    return withImageData(trial, data, deflate(data.filtered, iterations));
}

namespace {

// Starts fn(0) … fn(count - 1) on `workers` threads of the trial pool, taking indices from
// `next`; each thread counts `done` down when no index is left.
void forEachOnPool(int count, int workers, const std::function<void(int)> &fn, std::atomic_int *next,
                   std::latch *done)
{
    for (int w = 0; w < workers; ++w) {
        trialPool().start([=] {
            for (int i = (*next)++; i < count; i = (*next)++)
                fn(i);
            done->count_down();
        });
    }
}

} // namespace

QByteArray ZopfliPng::optimize(const QByteArray &png, int iterations, const char *const *keepChunks,
                               int keepCount, qint64 rawSize) const
{
    if (!m_optimize || png.isEmpty())
        return {};
    const CZopfliPNGOptions defaults = options(iterations, keepChunks, keepCount);
    if (!defaults.auto_filter_strategy)
        return run(png, defaults);

    std::array<int, kTrialStrategies.size()> strategies = kTrialStrategies;
    const int count = int(strategies.size());
    const auto finalPass = [&](int strategy, const QByteArray &trial) {
        if (defaults.use_zopfli) {
            QByteArray r = withFinalImageData(trial, iterations);
            if (!r.isEmpty())
                return r;
        }
        CZopfliPNGOptions final = defaults;
        final.auto_filter_strategy = 0;
        final.filter_strategies = &strategies[size_t(strategy)];
        final.num_filter_strategies = 1;
        return run(png, final);
    };

    // Each trial alone: its strategy, quick compression. Every trial holds the image and its
    // filtered rows, so large images run fewer at a time.
    const qint64 perTrial = 3 * std::max<qint64>(1, rawSize);
    const int poolSize = trialPool().maxThreadCount();
    const int workers = int(std::clamp<qint64>(kTrialMemory / perTrial, 1, std::min(count, poolSize)));
    std::array<QByteArray, kTrialStrategies.size()> trials;
    std::array<qint64, kTrialStrategies.size()> sizes;
    sizes.fill(-1);
    std::atomic_bool failed{false};
    const auto runTrial = [&](int i) {
        CZopfliPNGOptions trial = defaults;
        trial.auto_filter_strategy = 0;
        trial.filter_strategies = &strategies[size_t(i)];
        trial.num_filter_strategies = 1;
        trial.use_zopfli = 0;
        trials[size_t(i)] = run(png, trial);
        if (trials[size_t(i)].isEmpty())
            failed = true;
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

    // Whether all trials fit in memory at once.
    const bool speculate = qint64(count) * perTrial <= kTrialMemory && workers == count;
    // The final pass's blocks take pool threads besides the trials.
    const qint64 blocks = std::max<qint64>(1, (rawSize + kBlockSize - 1) / kBlockSize);

    // A palette image's rows are nearly always what the chosen trial gives too (filter type 0
    // on every row, or the input's own filters, in the input's colour mode), so the final pass
    // starts on them with the trials; it is kept where the chosen trial's rows are those bytes.
    ImageData input;
    if (defaults.use_zopfli && m_deflatePart && png.size() > 25 && QByteArrayView(png.constData() + 12, 4) == "IHDR"
        && uchar(png[25]) == 3
        && qint64(count) * perTrial + std::min<qint64>(blocks, poolSize) * kBlockMemory <= kTrialMemory)
        input = readImageData(png);
    const bool early = input.first >= 0 && input.streamSize >= kPaletteRetrySize;

    std::atomic_int next{0};
    std::latch done(workers);
    if (!speculate || early) {
        // Each trial measured as it ends; only the smallest so far is kept.
        std::mutex keptMutex;
        int kept = -1;
        forEachOnPool(count, workers, [&](int i) {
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
        }, &next, &done);
        const std::shared_ptr<BlockDeflation> started = early ? startDeflate(input.filtered, iterations) : nullptr;
        const auto drop = qScopeGuard([&] {
            if (started)
                started->dropped = true;
        });
        done.wait();
        if (failed)
            return {};
        const int best = firstSmallest([&](int i) { return sizes[size_t(i)]; });
        // A trial the library would measure otherwise: its own search decides.
        if (best < 0)
            return run(png, defaults);
        if (started) {
            const ImageData chosen = readImageData(trials[size_t(best)]);
            if (chosen.first >= 0 && chosen.filtered == input.filtered) {
                QByteArray r = withImageData(trials[size_t(best)], chosen, finishDeflate(started.get()));
                if (!r.isEmpty())
                    return r;
            }
            // Its blocks not yet started are skipped while the right pass runs.
            started->dropped = true;
        }
        return finalPass(best, trials[size_t(best)]);
    }

    // All trials held at once: the final pass starts on the trial that is smallest with the
    // 32 KiB window while the trials are measured with the library's 8 KiB one; the two nearly
    // always agree, and where they do not the pass runs again on the right one.
    forEachOnPool(count, workers, runTrial, &next, &done);
    done.wait();
    if (failed)
        return {};
    const int guess = firstSmallest([&](int i) { return qint64(trials[size_t(i)].size()); });
    // The measurements keep to the threads the final pass leaves.
    const int measurers = int(std::clamp<qint64>(poolSize - blocks, 1, count));
    std::atomic_int nextMeasured{0};
    std::latch measured(measurers);
    forEachOnPool(count, measurers, measure, &nextMeasured, &measured);
    QByteArray guessed = finalPass(guess, trials[size_t(guess)]);
    measured.wait();
    const int best = firstSmallest([&](int i) { return sizes[size_t(i)]; });
    if (best < 0)
        return run(png, defaults);
    if (best == guess)
        return guessed;
    guessed.clear();
    return finalPass(best, trials[size_t(best)]);
}
