#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

class QThreadPool;

// Pieces shared by the preview and the queue size estimate. Pure functions; any thread.
namespace PreviewEncoding {

// Pictures of the preview and samples of the estimate are reduced to fit these squares.
inline constexpr int kPreviewSide = 800;
inline constexpr int kEstimateSide = 400;

// Lower case; "jpeg" and "jfif" as "jpg", "heif" and "hif" as "heic".
QString normalizeFormat(const QString &format);

// The picture scaled to fit side x side (aspect kept, smooth), or the picture itself when it
// already fits.
QImage fitInto(const QImage &picture, int side);

// Decodes an encoding of `format` as a viewer would: WebP through libwebp, HEIC and AVIF through
// a temporary "tndr_preview_XXXXXX" file of the temporary folder (removed at once) when they do
// not decode from memory, others through Qt. Null when nothing decodes it.
QImage decodeEncoding(const QByteArray &bytes, const QString &format);

// value x factor truncated, saturating at the limits of a 64-bit integer.
qint64 scaledSize(qint64 value, double factor);

// The process-wide pool of the size estimates and of the preview's refinements: two threads,
// created on first use and never destroyed.
QThreadPool *estimatePool();

} // namespace PreviewEncoding
