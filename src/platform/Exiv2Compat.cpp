#include <QByteArray>
#include <QString>

#include "platform/Exiv2Compat.h"
#include "platform/SourceFile.h"

#include <mutex>
#include <stdexcept>

namespace Exiv2Compat {

namespace {

std::recursive_mutex &xmpMutex()
{
    static std::recursive_mutex m;
    return m;
}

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
    Exiv2::XmpParser::terminate();
}

ImagePtr open(const QString &path)
{
    ensureInitialized();
    // Exiv2 would block in open() on a named pipe and read a device for ever.
    const QString problem = SourceFile::problem(path);
    if (!problem.isEmpty())
        throw std::runtime_error(problem.toStdString());
    return Exiv2::ImageFactory::open(std::string(path.toUtf8().constData()));
}

ImagePtr open(const QByteArray &data)
{
    ensureInitialized();
    return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(data.constData()), data.size());
}

} // namespace Exiv2Compat
