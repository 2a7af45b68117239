#include "codecs/ZopfliPng.h"

#include "codecs/PngChunks.h"

#include <dlfcn.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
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
    // The sanitizer runtimes abort on RTLD_DEEPBIND; a namespace of its own keeps the library's
    // LodePNG calls on its own copy all the same, past the runtime's interceptors.
    m_handle = dlmopen(LM_ID_NEWLM, libraryName, RTLD_NOW | RTLD_LOCAL);
#else
    m_handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
#endif
    if (!m_handle) {
        m_error = QString::fromLocal8Bit(dlerror());
        return;
    }
    m_setDefaults = reinterpret_cast<CZopfliPNGSetDefaultsFunction>(dlsym(m_handle, "CZopfliPNGSetDefaults"));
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

std::atomic<ZopfliPng::StepHook> g_stepHook{nullptr};

void reach(ZopfliPng::Step step)
{
    if (const ZopfliPng::StepHook hook = g_stepHook.load(std::memory_order_acquire))
        hook(step);
}

// Worker threads of the filter trials and blocks, as many as the cores; they run nothing that
// waits. Each task goes to the thread that became idle last, so work held to a few tasks at once
// stays on a few threads and so in a few of the allocator's per-thread arenas, which keep what
// they have held. Its own threads and standard locks, so that ThreadSanitizer sees every
// hand-over.
class TrialPool
{
public:
    TrialPool() : m_size(std::max(1u, std::thread::hardware_concurrency()))
    {
        // A worker that goes idle never allocates: an exception there would end the process.
        m_workers.reserve(size_t(m_size));
        m_threads.reserve(size_t(m_size));
        m_idle.reserve(size_t(m_size));
    }

    int maxThreadCount() const { return m_size; }

    // Throws where the task cannot be queued; then it never runs.
    void start(std::function<void()> task)
    {
        const std::lock_guard lock(m_mutex);
        if (m_idle.empty() && int(m_threads.size()) < m_size) {
            try {
                auto worker = std::make_unique<Worker>();
                Worker *w = worker.get();
                m_workers.push_back(std::move(worker));
                m_threads.emplace_back([this, w] { work(w); });
            } catch (const std::system_error &) {
                m_workers.resize(m_threads.size());
                // The threads there are take it.
                if (m_threads.empty())
                    throw;
            }
        }
        m_queue.push_back(std::move(task));
        if (!m_idle.empty()) {
            Worker *w = m_idle.back();
            m_idle.pop_back();
            w->signalled = true;
            w->wake.notify_one();
        }
    }

private:
    struct Worker
    {
        std::condition_variable wake;
        bool signalled = false;
    };

    void work(Worker *self)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (m_queue.empty()) {
                m_idle.push_back(self);
                self->wake.wait(lock, [self] { return self->signalled; });
                self->signalled = false;
            }
            std::function<void()> task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    const int m_size;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<std::thread> m_threads;
    // Most recently idle last.
    std::vector<Worker *> m_idle;
};

TrialPool &trialPool()
{
    // Deliberately leaked, as the library binding is: its threads run until the process ends.
    static TrialPool *const pool = new TrialPool;
    return *pool;
}

// Tasks on the trial pool that never outlive the group: its destructor skips the tasks not yet
// started and waits for those running, so everything a task writes into may be declared before
// the group, also where the caller throws. A task's exception stops the others and is thrown
// by wait() as std::bad_alloc: in this work nothing else fails.
class TaskGroup
{
public:
    TaskGroup() = default;
    ~TaskGroup() { stop(); }
    TaskGroup(const TaskGroup &) = delete;
    TaskGroup &operator=(const TaskGroup &) = delete;

    // Runs fn(0) … fn(count - 1) on `workers` pool threads, each taking the next index.
    void run(int count, int workers, std::function<void(int)> fn)
    {
        m_state->fn = std::move(fn);
        m_state->count = count;
        add(workers);
    }

    // More threads on the indices left.
    void add(int workers)
    {
        for (int w = 0; w < workers && m_state->next < m_state->count; ++w) {
            {
                const std::lock_guard lock(m_state->mutex);
                ++m_state->running;
            }
            try {
                trialPool().start([state = m_state] { state->work(); });
            } catch (...) {
                m_state->finish();
                throw;
            }
        }
    }

    // Waits for every task; throws std::bad_alloc when one failed.
    void wait()
    {
        m_state->waitForAll();
        if (m_state->failed)
            throw std::bad_alloc();
    }

    // Skips what has not started and waits for what runs.
    void stop()
    {
        m_state->stopped = true;
        m_state->waitForAll();
    }

private:
    // Shared with the tasks, so that a task's last step may follow the waiter's wake-up.
    struct State
    {
        std::function<void(int)> fn;
        int count = 0;
        std::atomic_int next{0};
        std::atomic_bool stopped{false};
        std::atomic_bool failed{false};
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;

        void work()
        {
            try {
                for (int i = next++; i < count && !stopped; i = next++)
                    fn(i);
            } catch (...) {
                failed = true;
                stopped = true;
            }
            finish();
        }
        void finish()
        {
            const std::lock_guard lock(mutex);
            if (--running == 0)
                ended.notify_all();
        }
        void waitForAll()
        {
            std::unique_lock lock(mutex);
            ended.wait(lock, [this] { return running == 0; });
        }
    };
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

void ZopfliPng::setStepHook(StepHook hook) { g_stepHook.store(hook, std::memory_order_release); }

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
    // The C interface hands out a buffer of its own C library's malloc.
    const std::unique_ptr<unsigned char, void (*)(void *)> owner(result, m_free);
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

// One block's deflate output, in the library's C library's malloc.
struct DeflatedBlock
{
    unsigned char *data = nullptr;
    size_t size = 0;
    unsigned char bp = 0; // the library's bit position in the last byte
    int startBit = 0;     // where the first bit was written in byte 0
    bool holdsStored = false;

    qint64 bits() const { return qint64(size) * 8 - (bp ? 8 - bp : 0) - startBit; }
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

// One block's compression holds its longest-match cache and LZ77 stores, which grow with the
// symbols the block needs and so with how little it compresses. Measured with the library's
// 1.0.3 on blocks of 1 MB: 10 MB for screenshots' rows (which a quick deflate takes to 11 % of
// their size), 64 MB for photographs' (46 %), 67 MB for a noisy ramp (56 %) and 112 MB for
// noise (100 %). Counted above those: a floor and a share per compressed byte.
constexpr qint64 kBlockMemoryFloor = 16ll * 1024 * 1024;
constexpr qint64 kBlockMemoryAtNoCompression = 112ll * 1024 * 1024;

qint64 blockMemoryAt(double compressedShare)
{
    return kBlockMemoryFloor + qint64(std::clamp(compressedShare, 0.0, 1.0) * double(kBlockMemoryAtNoCompression));
}

// What the compression of one block of `data` may hold, from its least compressible block as
// libdeflate's quickest level compresses it. Throws std::bad_alloc.
qint64 blockMemory(const QByteArray &data)
{
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
    if (!compressor)
        throw std::bad_alloc();
    std::vector<char> out(libdeflate_deflate_compress_bound(compressor.get(), size_t(ZopfliPng::kBlockSize)));
    double worst = 0;
    for (qsizetype at = 0; at < data.size(); at += qsizetype(ZopfliPng::kBlockSize)) {
        const size_t length = size_t(std::min<qint64>(ZopfliPng::kBlockSize, data.size() - at));
        const size_t size = libdeflate_deflate_compress(compressor.get(), data.constData() + at, length, out.data(),
                                                        out.size());
        worst = std::max(worst, size == 0 ? 1.0 : double(size) / double(length));
    }
    return blockMemoryAt(worst);
}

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
    const std::unique_ptr<unsigned char, void (*)(void *)> owner(out, m_free);
    return QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
}

// One deflate stream's blocks, compressed on the trial pool from construction on. Its tasks end
// before it does: dropped unfinished, the blocks not yet started are skipped and those running
// waited for.
class ZopfliPng::BlockDeflation
{
public:
    BlockDeflation(const ZopfliPng *owner, const QByteArray &input, int iterations, int workerCount)
        : owner(owner), data(input), options(owner->deflateOptions(iterations)), total(size_t(input.size())),
          count(std::max<size_t>(1, (total + size_t(kBlockSize) - 1) / size_t(kBlockSize))),
          workers(int(std::clamp<qint64>(workerCount, 1, qint64(count)))), blocks(count)
    {
        try {
            tasks.run(int(count), workers, [this](int i) {
                reach(Step::Block);
                DeflatedBlock &block = blocks[size_t(i)];
                block = compress(size_t(i), 0);
                if (block.data)
                    block.holdsStored = holdsStoredBlock(block, in(), blockStart(size_t(i)),
                                                         blockEnd(size_t(i)) - blockStart(size_t(i)));
            });
        } catch (...) {
            releaseAll();
            throw;
        }
    }
    ~BlockDeflation() { releaseAll(); }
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
            // Written from bit `startBit` of a first byte the caller merges; the library grows it.
            block.data = static_cast<unsigned char *>(owner->m_calloc(1, 1));
            if (!block.data)
                throw std::bad_alloc();
            block.size = 1;
            bp = uchar(startBit);
        }
        owner->m_deflatePart(&options, 2, i + 1 == count, in(), blockStart(i), blockEnd(i), &bp, &block.data,
                             &block.size);
        block.bp = bp;
        block.startBit = startBit;
        return block;
    }
    void release(DeflatedBlock *block) const
    {
        owner->m_free(block->data);
        block->data = nullptr;
        block->size = 0;
    }
    void releaseAll()
    {
        tasks.stop();
        for (DeflatedBlock &b : blocks)
            release(&b);
    }

    const ZopfliPng *const owner;
    const QByteArray data;
    const ZopfliOptions options;
    const size_t total;
    const size_t count;
    const int workers;
    std::vector<DeflatedBlock> blocks;
    // Last: its tasks write into the members above.
    TaskGroup tasks;
};

QByteArray ZopfliPng::finishDeflate(BlockDeflation *deflation) const
{
    deflation->tasks.wait();
    BitStream stream;
    for (size_t i = 0; i < deflation->count; ++i) {
        DeflatedBlock &block = deflation->blocks[i];
        if (!block.data)
            return {};
        const int offset = int(stream.bits & 7);
        if (offset != 0 && block.holdsStored) {
            // A stored block pads to a byte boundary: its bits depend on where it starts.
            deflation->release(&block);
            block = deflation->compress(i, offset);
            char &last = stream.bytes[stream.bytes.size() - 1];
            last = char(uchar(last) | block.data[0]);
            stream.bytes.append(reinterpret_cast<const char *>(block.data + 1), qsizetype(block.size - 1));
            stream.bits += block.bits();
        } else {
            appendBits(&stream, block.data, block.bits());
        }
        deflation->release(&block);
    }
    return stream.bytes;
}

QByteArray ZopfliPng::deflate(const QByteArray &data, int iterations) const
{
    if (!m_deflatePart)
        return {};
    BlockDeflation deflation(this, data, iterations, trialPool().maxThreadCount());
    return finishDeflate(&deflation);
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

// What the header and the chunk walk tell without inflating anything.
struct Outline
{
    qint64 decoded = -1;   // the library's RGBA decode
    qint64 raw = -1;       // the filtered rows in the input's colour mode
    qint64 imageData = 0;  // bytes of the IDAT chunks
    bool palette = false;

    // One trial: the decode, then the rows in the output's mode, filtered and deflated, and the
    // PNG around them (for RGB rows the measured 4.1 times the decode).
    qint64 trial() const { return decoded + 4 * raw; }
    // A trial measured: its filtered rows inflated and deflated again.
    qint64 measure() const { return 2 * raw; }
};

Outline outline(const QByteArray &png)
{
    Outline o;
    const Header header = readHeader(png);
    if (header.width == 0)
        return o;
    o.decoded = header.width * header.height * (header.bitDepth == 16 ? 8 : 4);
    o.raw = header.rawSize();
    o.palette = header.colourType == 3;
    walkChunks(png, [&](const Chunk &chunk) {
        if (chunk.type == "IDAT")
            o.imageData += chunk.length;
    });
    return o;
}

int workersFor(qint64 budget, qint64 each, qint64 most)
{
    return int(std::clamp<qint64>(budget / std::max<qint64>(1, each), 1, std::max<qint64>(1, most)));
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
    m_free(out);
    if (error != 0 || qsizetype(size) + 6 < kPaletteRetrySize || data.streamSize < kPaletteRetrySize)
        return -1;
    // The zlib header and checksum around the deflate stream.
    return trial.size() - data.streamSize + qint64(size) + 6;
}

QByteArray ZopfliPng::withFinalImageData(const QByteArray &trial, int iterations, qint64 memory,
                                         int mostWorkers) const
{
    if (!m_deflatePart)
        return {};
    const ImageData data = readImageData(trial);
    // One block: the library's own call is as fast.
    if (data.first < 0 || data.streamSize < kPaletteRetrySize || data.filtered.size() <= kBlockSize)
        return {};
    BlockDeflation deflation(this, data.filtered, iterations, workersFor(memory, blockMemory(data.filtered), mostWorkers));
    return withImageData(trial, data, finishDeflate(&deflation));
}

QByteArray ZopfliPng::optimize(const QByteArray &png, int iterations, const char *const *keepChunks,
                               int keepCount) const
{
    if (!m_optimize || png.isEmpty())
        return {};
    const CZopfliPNGOptions defaults = options(iterations, keepChunks, keepCount);
    const auto oneCall = [&] {
        reach(Step::OneCall);
        return run(png, defaults);
    };
    const Outline image = outline(png);
    // Where the trials' sizes could not be told (the library also tries small pictures without
    // their palette) or the final pass is one block, the concurrent work cannot help.
    if (!defaults.auto_filter_strategy || !m_lodePngDeflate || !m_deflatePart || image.decoded < 0
        || image.imageData < kPaletteRetrySize || image.raw <= kBlockSize)
        return oneCall();

    std::array<int, kTrialStrategies.size()> strategies = kTrialStrategies;
    const int count = int(strategies.size());
    const int poolSize = trialPool().maxThreadCount();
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
        return run(png, final);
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
        trials[size_t(i)] = run(png, trial);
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
        std::optional<BlockDeflation> started;
        if (early) {
            reach(Step::FinalPass);
            started.emplace(this, input.filtered, iterations,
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
                started->tasks.add(workersFor(budget - held, inputBlockMemory, std::min<qint64>(blocks, poolSize))
                                   - started->workers);
                QByteArray r = withImageData(trials[size_t(best)], chosen, finishDeflate(&*started));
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
