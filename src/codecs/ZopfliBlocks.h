#pragma once

#include "codecs/ZopfliLibrary.h"
#include "codecs/ZopfliTasks.h"

#include <QByteArray>

#include <algorithm>
#include <functional>
#include <vector>

// zopfli deflates its input in independent blocks of a million bytes written one after another
// into one bit stream. Here those blocks are compressed concurrently on the task pool and
// joined bit by bit into the library's own stream.
namespace ZopfliBlocks {

// The library's block size (ZOPFLI_MASTER_BLOCK_SIZE).
inline constexpr qint64 kBlockSize = 1000000;

// One block's compression holds its longest-match cache and LZ77 stores, which grow with the
// symbols the block needs and so with how little it compresses. Measured with the library's
// 1.0.3 on blocks of 1 MB (bench_Png's BM_PngStepMemory): 40 MiB for a palette screenshot's
// rows (8 % of their size in the PNG), 52 MiB for a photograph's (41 %), 92 MiB for noisy
// 16-bit RGBA (77 %), 112 MB for noise. Counted above those: a floor and a share per
// compressed byte.
inline constexpr qint64 kBlockMemoryFloor = 40ll * 1024 * 1024;
qint64 blockMemoryAt(double compressedShare);
// What the compression of one block of `data` may hold, from its least compressible block as
// libdeflate's quickest level compresses it. Throws std::bad_alloc.
qint64 blockMemory(const QByteArray &data);

// Whether the raw deflate stream inflates to exactly `expected`. Throws std::bad_alloc.
bool inflatesTo(const QByteArray &stream, const QByteArray &expected);

// Test hook: called with each joined stream before it is checked, on the thread that joins.
using JoinHook = void (*)(QByteArray *stream);
void setJoinHook(JoinHook hook);

// One deflate stream's blocks, compressed on the task pool from construction on. Its tasks end
// before it does: dropped unfinished, the blocks not yet started are skipped and those running
// waited for. The cancel check is asked before each block.
class Deflation
{
public:
    Deflation(const ZopfliLibrary &library, const QByteArray &input, int iterations,
              const ZopfliTasks::Workers &workers, std::function<bool()> cancelled = {});
    ~Deflation();
    Deflation(const Deflation &) = delete;
    Deflation &operator=(const Deflation &) = delete;

    qint64 blockCount() const { return qint64(m_count); }
    // More threads on the blocks not yet started.
    void grow(const ZopfliTasks::Workers &workers) { m_tasks.grow(workers); }
    // Waits for every block and joins them: the raw deflate stream, the last block final. A
    // block that holds a stored block is compressed again at its real bit offset, since a
    // stored block's padding to a byte boundary depends on it. The joined stream is inflated
    // and compared with the input before it is given out. Empty when cancelled or where the
    // stream does not inflate to the input. Throws std::bad_alloc.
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
    const std::function<bool()> m_cancelled;
    std::vector<Block> m_blocks;
    // Last: its tasks write into the members above.
    ZopfliTasks::TaskGroup m_tasks;
};

} // namespace ZopfliBlocks
