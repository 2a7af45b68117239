// The HEIF box reader (item rotation and clean aperture, a sequence's samples) and the HEIF
// metadata items, from a file and from memory, on untrusted bytes.

#include "FuzzSupport.h"

#include "platform/HeifImageIO.h"
#include "platform/linux/HeifBoxes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content = fuzz::bytes(data, size);
    const QString path = fuzz::writeScratch(QStringLiteral("boxes.heic"), content);
    for (const auto &geometry : platform::heifboxes::readItemGeometry(content))
        geometry.cropRect(QSize(4000, 3000));
    platform::heifboxes::sequenceSampleCount(content);
    platform::readHeifMetadata(content);
    platform::HeifProperties properties;
    platform::readHeifProperties(path, &properties);
    return 0;
}
