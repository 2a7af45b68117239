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

// The size figures are measured on pixels at the output's own scale: an image of at most
// kWholeImagePixels is encoded whole, a larger one through kTileGrid x kTileGrid tiles of
// kTileSide pixels spread over it (corners on a kTileAlignment grid), put side by side into one
// picture.
inline constexpr qint64 kWholeImagePixels = 1024 * 1024;
inline constexpr int kTileSide = 256;
inline constexpr int kTileGrid = 3;
inline constexpr int kTileAlignment = 16;

// Lower case; "jpeg" and "jfif" as "jpg", "heif" and "hif" as "heic".
QString normalizeFormat(const QString &format);

// The picture scaled to fit side x side (aspect kept, smooth), or the picture itself when it
// already fits.
QImage fitInto(const QImage &picture, int side);

// The picture in a format Qt scales without converting it first: RGB32 when opaque, else
// premultiplied ARGB32.
QImage scalable(const QImage &picture);

// What the size figure of `working` (the picture at output scale) is measured on: the picture
// itself when it has at most kWholeImagePixels, else its tiles side by side.
QImage sizeSample(const QImage &working);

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
