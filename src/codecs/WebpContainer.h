#pragma once

#include <QByteArray>
#include <QString>

// The metadata chunks of a WebP container, rewritten with libwebpmux. Exiv2 0.27 writes an
// ICC profile into a simple (non-VP8X) WebP under a "VP8X" chunk name, which readers reject
// and which loses the profile; libwebpmux recomputes the VP8X header and its flags instead.
// Any thread; no shared state.
namespace WebpContainer {

bool isWebp(const QByteArray &data);

// Returns `webp` with its EXIF, XMP and ICCP chunks replaced by the given payloads; an empty
// payload removes the chunk. Image data and every other chunk are kept. An empty result
// means failure, with the reason in *error.
QByteArray withMetadataChunks(const QByteArray &webp, const QByteArray &exif, const QByteArray &xmp,
                              const QByteArray &icc, QString *error = nullptr);

} // namespace WebpContainer
