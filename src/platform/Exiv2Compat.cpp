/*
 * Connects Exiv2 to the program's SourceFile reads and hides the 0.27/0.28 API split. Every entry
 * point first runs a once-per-process setup that mutes Exiv2's log and gives the XMP toolkit a
 * process-wide recursive lock. openForReading wraps a SourceFile in SourceIo, a read-only BasicIo
 * device that serves small reads from a 64 KiB window and mapping from a single whole-file read;
 * the path overload hands ownership of the file to that device. openWhole and open instead parse a
 * byte buffer that must outlive the image.
 */
#include "platform/Exiv2Compat.h"

#include "platform/SourceFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace Exiv2Compat {

namespace {

// A function-local static, so the mutex exists on first use whatever the order of static
// initialisation.
std::recursive_mutex &xmpMutex()
{
    static std::recursive_mutex m;
    return m;
}

// The XMP toolkit calls this to take (true) or release (false) the lock; the data pointer,
// registered as nullptr, is ignored.
void xmpLock(void *, bool lock)
{
    if (lock)
        xmpMutex().lock();
    else
        xmpMutex().unlock();
}

std::once_flag g_initOnce;

} // namespace

void ensureInitialized()
{
    // call_once makes concurrent first callers wait until one thread has finished the setup.
    std::call_once(g_initOnce, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::LogMsg::setHandler(nullptr);
#ifdef EXV_ENABLE_BMFF
        Exiv2::enableBMFF(true);
#endif
        Exiv2::XmpParser::initialize(xmpLock, nullptr);
    });
}

void terminate()
{
    // Not tied to g_initOnce: after this, ensureInitialized will not initialise the XMP toolkit
    // again.
    Exiv2::XmpParser::terminate();
}

namespace {

#if TINDREL_EXIV2_028
using Count = size_t;
using Offset = int64_t;
using Tell = size_t;
#else
using Count = long;
using Offset = long;
using Tell = long;
#endif

// A read-only Exiv2 device over a SourceFile's descriptor, positioned like Exiv2's memory device:
// a seek past the end fails and sets the end flag. Writing is refused.
class SourceIo : public Exiv2::BasicIo
{
public:
    // The device reads through file; owned, when non-null, is that same file, kept alive as long
    // as the device. path is only reported back through path().
    SourceIo(SourceFile *file, std::unique_ptr<SourceFile> owned, const QString &path)
        : m_file(file), m_owned(std::move(owned)), m_path(path.toStdString())
    {
    }

    // Only rewinds: the descriptor belongs to SourceFile, and close() leaves it open.
    int open() override
    {
        m_pos = 0;
        m_eof = false;
        return 0;
    }
    int close() override { return 0; }
    Count write(const Exiv2::byte *, Count) override { return 0; }
    Count write(Exiv2::BasicIo &) override { return 0; }
    int putb(Exiv2::byte) override { return EOF; }
    void transfer(Exiv2::BasicIo &) override { throw std::runtime_error("source files are read only"); }

    Exiv2::DataBuf read(Count count) override
    {
        Exiv2::DataBuf buf(count);
        // The buffer is cut to what was read: 100 bytes asked with 40 left gives a buffer of 40.
        const Count n = read(mutableData(buf), count);
#if TINDREL_EXIV2_028
        buf.resize(n);
#else
        buf.size_ = n;
#endif
        return buf;
    }

    Count read(Exiv2::byte *buf, Count count) override
    {
        const qint64 n = readAt(m_pos, reinterpret_cast<char *>(buf), qint64(count));
        if (n < 0) {
            m_error = 1;
            return 0;
        }
        m_pos += n;
        // A short read sets the end flag, as Exiv2's memory device does.
        if (n < qint64(count))
            m_eof = true;
        return Count(n);
    }

    int getb() override
    {
        Exiv2::byte b;
        return read(&b, 1) == 1 ? int(b) : EOF;
    }

    int seek(Offset offset, Exiv2::BasicIo::Position from) override
    {
        // With a size of 1000, seek(-10, end) lands on 990; seek(5, end) targets 1005, fails, sets
        // the end flag and leaves the position as it was. Seeking exactly to the size succeeds.
        qint64 target = qint64(offset);
        if (from == Exiv2::BasicIo::cur)
            target += m_pos;
        else if (from == Exiv2::BasicIo::end)
            target += m_file->size();
        if (target < 0)
            return 1;
        if (target > m_file->size()) {
            m_eof = true;
            return 1;
        }
        m_pos = target;
        m_eof = false;
        return 0;
    }

    // For readers that walk the whole file (TIFF and its raw relatives): it is read once, whole.
    Exiv2::byte *mmap(bool writeable) override
    {
        if (writeable)
            throw std::runtime_error("source files are read only");
        // The file is read once until munmap; an empty file yields an empty buffer's data, and a
        // failed read throws with SourceFile's reason.
        if (m_whole.isEmpty() && m_file->size() > 0 && !m_file->readAll(&m_whole))
            throw std::runtime_error(m_file->errorString().toStdString());
        return reinterpret_cast<Exiv2::byte *>(m_whole.data());
    }
    int munmap() override
    {
        m_whole.clear();
        return 0;
    }

    Tell tell() const override { return Tell(m_pos); }
    size_t size() const override { return size_t(m_file->size()); }
    bool isopen() const override { return true; }
    int error() const override { return m_error; }
    bool eof() const override { return m_eof; }
#if TINDREL_EXIV2_028
    const std::string &path() const noexcept override { return m_path; }
#else
    std::string path() const override { return m_path; }
#ifdef EXV_UNICODE_PATH
    std::wstring wpath() const override { return std::wstring(m_path.begin(), m_path.end()); }
#endif
#endif

private:
    // Exiv2 reads markers and headers a few bytes at a time: small reads come from a window of
    // the file, larger ones straight from the file.
    qint64 readAt(qint64 offset, char *data, qint64 count)
    {
        if (count > kWindow)
            return m_file->readAt(offset, data, count);
        // The window is refilled from the requested offset whenever the request is not wholly
        // inside it: with the window at 0..65536, 8 bytes at 65530 reload it from 65530.
        if (offset < m_windowStart || offset + count > m_windowStart + m_window.size()) {
            m_window.resize(kWindow);
            const qint64 n = m_file->readAt(offset, m_window.data(), kWindow);
            if (n < 0) {
                m_window.clear();
                return -1;
            }
            m_window.resize(qsizetype(n));
            m_windowStart = offset;
        }
        // Near the end of the file the window is shorter than kWindow, so fewer than count bytes
        // may come back.
        const qint64 n = std::min(count, m_windowStart + m_window.size() - offset);
        std::memcpy(data, m_window.constData() + (offset - m_windowStart), size_t(n));
        return n;
    }

    static constexpr qint64 kWindow = 64 * 1024;

    static Exiv2::byte *mutableData(Exiv2::DataBuf &buf)
    {
#if TINDREL_EXIV2_028
        return buf.data();
#else
        return buf.pData_;
#endif
    }

    SourceFile *m_file;
    std::unique_ptr<SourceFile> m_owned;
    std::string m_path;
    qint64 m_pos = 0;
    bool m_eof = false;
    int m_error = 0;
    QByteArray m_window;
    qint64 m_windowStart = 0;
    QByteArray m_whole;
};

[[noreturn]] void throwUnreadable(const SourceFile &file)
{
    throw std::runtime_error(file.errorString().toStdString());
}

ImagePtr openIo(SourceFile *file, std::unique_ptr<SourceFile> owned, const QString &path)
{
    ensureInitialized();
#if TINDREL_EXIV2_028
    ImagePtr image = Exiv2::ImageFactory::open(std::make_unique<SourceIo>(file, std::move(owned), path));
#else
    ImagePtr image = Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(new SourceIo(file, std::move(owned), path)));
#endif
    // A null image is turned into an exception so that callers have one failure path.
    if (!image.get())
        throw std::runtime_error("not an image file Exiv2 knows");
    return image;
}

} // namespace

ImagePtr openForReading(SourceFile &file)
{
    if (!file.isOpen())
        throwUnreadable(file);
    // Nothing is owned here: the caller keeps file alive for as long as the image.
    return openIo(&file, nullptr, QString());
}

ImagePtr openForReading(const QString &path)
{
    auto file = std::make_unique<SourceFile>();
    if (!file->open(path))
        throwUnreadable(*file);
    // The raw pointer is taken before the move, so the device still reaches the file once it owns
    // it.
    SourceFile *raw = file.get();
    return openIo(raw, std::move(file), path);
}

FileImage openWhole(const QString &path)
{
    FileImage opened;
    SourceFile file;
    // The SourceFile closes at the end of this function; only the bytes, held in opened, are
    // needed afterwards.
    if (!file.open(path) || !file.readAll(&opened.bytes))
        throwUnreadable(file);
    opened.image = open(opened.bytes);
    return opened;
}

ImagePtr open(const QByteArray &data)
{
    ensureInitialized();
    return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(data.constData()), data.size());
}

} // namespace Exiv2Compat
