#pragma once

#include "codecs/ZopfliLibrary.h"
#include "codecs/ZopfliTasks.h"

#include <QByteArray>

#include <algorithm>
#include <vector>

// zopfli deflates its input in independent blocks of a million bytes written one after another
// into one bit stream. Here those blocks are compressed concurrently on the task pool and
// joined bit by bit into the library's own stream.
namespace ZopfliBlocks {

// The library's block size (ZOPFLI_MASTER_BLOCK_SIZE).
inline constexpr qint64 kBlockSize = 1000000;

// One block's compression holds its longest-match cache and LZ77 stores, which grow with the
// symbols the block needs and so with how little it compresses. Measured with the library's
// 1.0.3 on blocks of 1 MB: 10 MB for screenshots' rows (which a quick deflate takes to 11 % of
// their size), 64 MB for photographs' (46 %), 67 MB for a noisy ramp (56 %) and 112 MB for
// noise (100 %). Counted above those: a floor and a share per compressed byte.
inline constexpr qint64 kBlockMemoryFloor = 16ll * 1024 * 1024;
qint64 blockMemoryAt(double compressedShare);
// What the compression of one block of `data` may hold, from its least compressible block as
// libdeflate's quickest level compresses it. Throws std::bad_alloc.
qint64 blockMemory(const QByteArray &data);

// One deflate stream's blocks, compressed on the task pool from construction on. Its tasks end
// before it does: dropped unfinished, the blocks not yet started are skipped and those running
// waited for.
class Deflation
{
public:
    Deflation(const ZopfliLibrary &library, const QByteArray &input, int iterations, int workers);
    ~Deflation();
    Deflation(const Deflation &) = delete;
    Deflation &operator=(const Deflation &) = delete;

    int workers() const { return m_workers; }
    // More threads on the blocks not yet started.
    void addWorkers(int workers) { m_tasks.add(workers); }
    // Waits for every block and joins them: the raw deflate stream, the last block final. A
    // block that holds a stored block is compressed again at its real bit offset, since a
    // stored block's padding to a byte boundary depends on it. Throws std::bad_alloc.
    QByteArray finish();

private:
    // One block's deflate output, in the library's C library's heap.
    struct Block
    {
        unsigned char *data = nullptr;
        size_t size = 0;
        unsigned char bp = 0; // the library's bit position in the last byte
        int startBit = 0;     // where the first bit was written in byte 0
        bool holdsStored = false;

        qint64 bits() const { return qint64(size) * 8 - (bp ? 8 - bp : 0) - startBit; }
    };

    size_t blockStart(size_t i) const { return std::min(m_total, i * size_t(kBlockSize)); }
    size_t blockEnd(size_t i) const { return i + 1 == m_count ? m_total : blockStart(i + 1); }
    const unsigned char *in() const { return reinterpret_cast<const unsigned char *>(m_data.constData()); }
    Block compress(size_t i, int startBit) const;
    void release(Block *block) const;
    void releaseAll();

    const ZopfliLibrary &m_library;
    const QByteArray m_data;
    const ZopfliOptions m_options;
    const size_t m_total;
    const size_t m_count;
    const int m_workers;
    std::vector<Block> m_blocks;
    // Last: its tasks write into the members above.
    ZopfliTasks::TaskGroup m_tasks;
};

} // namespace ZopfliBlocks
