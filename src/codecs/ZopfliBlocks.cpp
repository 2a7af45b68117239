/*
 * Deflates input in blocks of kBlockSize bytes in parallel with the zopfli library and joins their
 * bit streams into one raw deflate stream. Each block is first written from bit 0. At the join, a
 * block that holds a stored block and would land at a non-zero bit offset is deflated again from
 * that offset, since a stored block's padding to a byte boundary depends on where it starts. The
 * joined stream must inflate back to the input. blockMemory and blockMemoryAt estimate one block's
 * memory from how well the data compresses.
 */
#include "codecs/ZopfliBlocks.h"

#include "codecs/ZopfliPng.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

namespace ZopfliBlocks {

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
    // shift counts the used bits of the last byte. For example, at 3 bits, appending 10 ORs
    // data[0]<<3 into that byte, appends two shifted bytes and truncates one, leaving 13 bits in 2
    // bytes.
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

int bitAt(const unsigned char *data, qint64 bit) { return (data[bit >> 3] >> (bit & 7)) & 1; }

// Whether a block's stream of `bits` bits, written from bit 0, holds a stored block (or one this
// walk cannot read, which is treated the same). zlib stops at every block end; the next header's
// type bits are read there. `history` is the input before the block, which matches refer to.
bool holdsStoredBlock(const unsigned char *data, size_t size, qint64 bits, const unsigned char *history,
                      size_t historySize, size_t outputSize)
{
    z_stream z{};
    // This is raw deflate with no zlib header; any failure counts as stored, which only costs a
    // re-deflate.
    if (inflateInit2(&z, -15) != Z_OK)
        return true;
    const std::unique_ptr<z_stream, int (*)(z_stream *)> owner(&z, &inflateEnd);
    const size_t window = std::min<size_t>(historySize, 32768);
    // Back-references reach at most 32 KiB before the block, so the tail of the history serves as
    // the dictionary.
    if (window > 0 && inflateSetDictionary(&z, history + historySize - window, uInt(window)) != Z_OK)
        return true;
    std::vector<unsigned char> out(outputSize + 1);
    z.next_in = const_cast<unsigned char *>(data);
    z.avail_in = uInt(size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    qint64 header = 0;
    while (header + 3 <= bits) {
        // Bit 0 of a header is BFINAL; bits 1 and 2 give the type, 0 for stored and 3 for
        // reserved.
        const int type = bitAt(data, header + 1) | (bitAt(data, header + 2) << 1);
        if (type == 0 || type == 3)
            return true;
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END)
            return false;
        // Bit 128 of data_type marks a stop at a block boundary; without it the walk cannot go on.
        if (status != Z_OK || !(z.data_type & 128))
            return true;
        // Bits consumed are the bytes read times 8, less the unused bits of the last byte, which
        // zlib keeps in data_type's low 3 bits.
        const qint64 next = qint64(z.total_in) * 8 - (z.data_type & 7);
        // A walk that makes no progress would loop forever, so it counts as stored.
        if (next <= header)
            return true;
        header = next;
    }
    return false;
}

constexpr qint64 kBlockMemoryAtNoCompression = 96ll * 1024 * 1024;

// Release and acquire ordering make a hook set on one thread visible to finish() on another.
std::atomic<JoinHook> g_joinHook{nullptr};

} // namespace

void setJoinHook(JoinHook hook)
{
    g_joinHook.store(hook, std::memory_order_release);
}

bool inflatesTo(const QByteArray &stream, const QByteArray &expected)
{
    const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!decompressor)
        throw std::bad_alloc();
    // One byte more, so that a stream that inflates to more than the input shows.
    QByteArray inflated(expected.size() + 1, Qt::Uninitialized);
    size_t size = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        decompressor.get(), stream.constData(), size_t(stream.size()), inflated.data(), size_t(inflated.size()), &size);
    // Succeeds only when the length is exact and every byte matches.
    return result == LIBDEFLATE_SUCCESS && qsizetype(size) == expected.size()
           && std::equal(expected.cbegin(), expected.cend(), inflated.cbegin());
}

qint64 blockMemoryAt(double compressedShare)
{
    // For example, a share of 0.5 gives kBlockMemoryFloor plus 48 MiB; shares outside 0 to 1 are
    // clamped.
    return kBlockMemoryFloor + qint64(std::clamp(compressedShare, 0.0, 1.0) * double(kBlockMemoryAtNoCompression));
}

qint64 blockMemory(const QByteArray &data)
{
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
    if (!compressor)
        throw std::bad_alloc();
    std::vector<char> out(libdeflate_deflate_compress_bound(compressor.get(), size_t(kBlockSize)));
    double worst = 0;
    for (qsizetype at = 0; at < data.size(); at += qsizetype(kBlockSize)) {
        const size_t length = size_t(std::min<qint64>(kBlockSize, data.size() - at));
        const size_t size = libdeflate_deflate_compress(compressor.get(), data.constData() + at, length, out.data(),
                                                        out.size());
        // A zero size counts as the worst share, 1. Empty data leaves worst at 0, which gives the
        // floor.
        worst = std::max(worst, size == 0 ? 1.0 : double(size) / double(length));
    }
    return blockMemoryAt(worst);
}

// At least one block is made, so empty input still yields a final block.
Deflation::Deflation(const ZopfliLibrary &library, const QByteArray &input, int iterations,
                     const ZopfliTasks::Workers &workers, std::function<bool()> cancelled)
    : m_library(library), m_data(input), m_options(library.deflateOptions(iterations)), m_total(size_t(input.size())),
      m_count(std::max<size_t>(1, (m_total + size_t(kBlockSize) - 1) / size_t(kBlockSize))),
      m_cancelled(std::move(cancelled)), m_blocks(m_count)
{
    // A throwing constructor never runs the destructor, so tasks are stopped and blocks freed here
    // before rethrowing.
    try {
        m_tasks.run(int(m_count), workers, [this](int i) {
            ZopfliPng::reach(ZopfliPng::Step::Block);
            Block &block = m_blocks[size_t(i)];
            block = compress(size_t(i), 0);
            // The stored-block check needs the input before the block as history and the block's
            // length as its expected output.
            if (block.data)
                block.holdsStored = holdsStoredBlock(block.data, block.size, block.bits(), in(), blockStart(size_t(i)),
                                                     blockEnd(size_t(i)) - blockStart(size_t(i)));
        }, m_cancelled);
    } catch (...) {
        releaseAll();
        throw;
    }
}

Deflation::~Deflation()
{
    releaseAll();
}

Deflation::Block Deflation::compress(size_t i, int startBit) const
{
    Block block;
    unsigned char bp = 0;
    if (startBit > 0) {
        // Written from bit `startBit` of a first byte the caller merges; the library grows it.
        block.data = static_cast<unsigned char *>(m_library.allocateZeroed(1));
        if (!block.data)
            throw std::bad_alloc();
        block.size = 1;
        bp = uchar(startBit);
    }
    // Only the last block is passed as final.
    m_library.deflatePart(m_options, i + 1 == m_count, in(), blockStart(i), blockEnd(i), &bp, &block.data,
                          &block.size);
    block.bp = bp;
    block.startBit = startBit;
    return block;
}

void Deflation::release(Block *block) const
{
    m_library.release(block->data);
    block->data = nullptr;
    block->size = 0;
}

void Deflation::releaseAll()
{
    m_tasks.stop();
    for (Block &b : m_blocks)
        release(&b);
}

QByteArray Deflation::finish()
{
    if (!m_tasks.wait())
        return {};
    BitStream stream;
    for (size_t i = 0; i < m_count; ++i) {
        Block &block = m_blocks[i];
        // A missing block or a cancellation between joins gives an empty result.
        if (!block.data || (m_cancelled && m_cancelled()))
            return {};
        const int offset = int(stream.bits & 7);
        // For example, after 13 bits the offset is 5. A block with a stored part is deflated again
        // from bit 5; its first byte is ORed into the stream's last byte, and the rest is
        // appended.
        if (offset != 0 && block.holdsStored) {
            release(&block);
            block = compress(i, offset);
            char &last = stream.bytes[stream.bytes.size() - 1];
            last = char(uchar(last) | block.data[0]);
            stream.bytes.append(reinterpret_cast<const char *>(block.data + 1), qsizetype(block.size - 1));
            stream.bits += block.bits();
        } else {
            appendBits(&stream, block.data, block.bits());
        }
        // Each block is freed as soon as it is joined, so memory falls during the join.
        release(&block);
    }
    if (const JoinHook hook = g_joinHook.load(std::memory_order_acquire))
        hook(&stream.bytes);
    // A stream that does not inflate back to the input is discarded.
    if (!inflatesTo(stream.bytes, m_data))
        return {};
    return stream.bytes;
}

} // namespace ZopfliBlocks
