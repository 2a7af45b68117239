/*
 * Rewrites a WebP's metadata chunks through a libwebpmux object. The container is parsed, then
 * EXIF, XMP and ICCP are each set or deleted in turn, and the mux reassembles the file. Every
 * failure fills the optional error text and returns an empty array.
 */
#include "codecs/WebpContainer.h"

#include <webp/mux.h>

#include <memory>

namespace WebpContainer {

namespace {

// Lets unique_ptr free the mux on every return path.
struct MuxDeleter
{
    void operator()(WebPMux *mux) const { WebPMuxDelete(mux); }
};

QString muxErrorText(WebPMuxError err)
{
    switch (err) {
    case WEBP_MUX_NOT_FOUND: return QStringLiteral("chunk not found");
    case WEBP_MUX_INVALID_ARGUMENT: return QStringLiteral("invalid argument");
    case WEBP_MUX_BAD_DATA: return QStringLiteral("malformed WebP data");
    case WEBP_MUX_MEMORY_ERROR: return QStringLiteral("out of memory");
    case WEBP_MUX_NOT_ENOUGH_DATA: return QStringLiteral("truncated WebP data");
    // Codes without their own text are reported by number.
    default: return QStringLiteral("libwebpmux error %1").arg(int(err));
    }
}

// Sets or, for an empty payload, deletes one chunk.
WebPMuxError replaceChunk(WebPMux *mux, const char fourcc[4], const QByteArray &payload)
{
    if (payload.isEmpty()) {
        const WebPMuxError err = WebPMuxDeleteChunk(mux, fourcc);
        // A chunk that is absent is already removed, so NOT_FOUND counts as success.
        return err == WEBP_MUX_NOT_FOUND ? WEBP_MUX_OK : err;
    }
    WebPData data{reinterpret_cast<const uint8_t *>(payload.constData()), size_t(payload.size())};
    // The final 1 makes the mux copy the payload.
    return WebPMuxSetChunk(mux, fourcc, &data, 1);
}

} // namespace

bool isWebp(const QByteArray &data)
{
    // Only the RIFF tag and the WEBP form type are checked; the size field at bytes 4 to 7 is not.
    return data.size() >= 12 && data.startsWith("RIFF") && data.mid(8, 4) == "WEBP";
}

QByteArray withMetadataChunks(const QByteArray &webp, const QByteArray &exif, const QByteArray &xmp,
                              const QByteArray &icc, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return QByteArray();
    };
    if (!isWebp(webp))
        return fail(QStringLiteral("not a WebP file"));

    WebPData input{reinterpret_cast<const uint8_t *>(webp.constData()), size_t(webp.size())};
    // With copy_data 0 the mux refers to webp's bytes, which outlive it here.
    std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&input, 0));
    if (!mux)
        return fail(QStringLiteral("cannot parse the WebP container"));

    // Chunks are set in this order, and the first failure stops the rewrite.
    for (const auto &[fourcc, payload] : {std::pair{"EXIF", &exif}, {"XMP ", &xmp}, {"ICCP", &icc}}) {
        const WebPMuxError err = replaceChunk(mux.get(), fourcc, *payload);
        if (err != WEBP_MUX_OK)
            return fail(QStringLiteral("cannot set the %1 chunk: %2").arg(QLatin1String(fourcc, 4), muxErrorText(err)));
    }

    WebPData output;
    WebPDataInit(&output);
    const WebPMuxError err = WebPMuxAssemble(mux.get(), &output);
    if (err != WEBP_MUX_OK) {
        WebPDataClear(&output);
        return fail(QStringLiteral("cannot assemble the WebP container: %1").arg(muxErrorText(err)));
    }
    // The bytes are copied before libwebp's buffer is freed.
    QByteArray result(reinterpret_cast<const char *>(output.bytes), qsizetype(output.size));
    WebPDataClear(&output);
    return result;
}

} // namespace WebpContainer
