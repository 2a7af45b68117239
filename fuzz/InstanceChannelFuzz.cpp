// The instance channel's frame parser on the bytes a connecting process sends: the input is fed
// to one connection's reader in pieces whose sizes come from the input itself.

#include "FuzzSupport.h"

#include "app/SingleApplication_p.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the largest piece handed over at once (1 to 256 bytes).
    const qsizetype piece = qsizetype(data[0]) + 1;
    QByteArrayView rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    ConnectionReader reader(QStringLiteral("tindrel-fuzz"));
    // Every step either takes bytes or completes; far more steps than bytes would be a hang.
    for (qsizetype steps = 0; steps < 4 * qsizetype(size) + 16 && !reader.rejected(); ++steps) {
        if (rest.isEmpty() && reader.bytesWanted() != 0)
            break;
        QByteArrayView chunk = rest.first(std::min(piece, rest.size()));
        const qsizetype before = chunk.size();
        const ConnectionReader::Step step = reader.consume(chunk);
        rest = rest.sliced(before - chunk.size());
        if (step == ConnectionReader::Step::Message)
            reader.takeMessage();
    }
    return 0;
}
