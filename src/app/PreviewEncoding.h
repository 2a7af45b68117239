#pragma once

#include "codecs/ImageCodecs.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

class QThreadPool;

// Pieces shared by the preview and the queue size estimate. Pure functions; any thread.
namespace PreviewEncoding {

// Pictures of the preview are reduced to fit this square.
inline constexpr int kPreviewSide = 800;

// The size figures are measured on pixels at the output's own scale: an image of at most
// kWholeImagePixels is encoded whole, a larger one through kTileGrid x kTileGrid tiles of
// kTileSide pixels chosen over it (corners on a kTileAlignment grid), put side by side into one
// picture.
inline constexpr qint64 kWholeImagePixels = 1024 * 1024;
inline constexpr int kTileSide = 256;
inline constexpr int kTileGrid = 3;
// Flat graphics hold their content in fewer places: their sample takes more tiles.
inline constexpr int kFlatTileGrid = 4;
inline constexpr int kTileAlignment = 16;

// A flat graphic (mostlyFlat(), which looks at every kFlatRowStep-th row) is measured whole up
// to kWholeFlatPixels, and up to kWholeFlatHeifPixels for one encoding to HEIC or AVIF (their
// searches, several encodings, take tiles): its content sits in few places, the encoders code
// its repeats and long edges far more cheaply across the whole picture than in tiles, and HEIC
// and AVIF choose their coding tools from the statistics of the whole.
inline constexpr qint64 kWholeFlatPixels = 8 * 1024 * 1024;
inline constexpr qint64 kWholeFlatHeifPixels = 4 * 1024 * 1024;
inline constexpr int kFlatRowStep = 8;

// Lower case; "jpeg" and "jfif" as "jpg", "heif" and "hif" as "heic".
QString normalizeFormat(const QString &format);

// The picture scaled to fit side x side (aspect kept, smooth), or the picture itself when it
// already fits.
QImage fitInto(const QImage &picture, int side);

// The picture in a format Qt scales without converting it first: RGB32 when opaque, else
// premultiplied ARGB32.
QImage scalable(const QImage &picture);

// What the size figure of `working` (the picture at output scale) is measured on: the picture
// itself when it has at most kWholeImagePixels, else its tiles side by side, chosen so that the
// sample holds busy and empty areas in the shares the picture holds them.
QImage sizeSample(const QImage &working, int grid = kTileGrid);

// Whether at least half the pixels of a picture (whole bytes per pixel) repeat their left neighbour exactly, as in
// screenshots, diagrams and text, and hardly ever in photos.
bool mostlyFlat(const QImage &picture);

// The bytes an encoding of `sample` to `format` at `quality` spends whatever the picture's size:
// container, headers, tables, palette, colour profile. For a PNG `encoding` of the sample, its
// chunks other than the image data; otherwise the size of a small uniform picture of the
// sample's pixel format and colour space encoded the same way (at most `encoding`'s size).
qint64 fixedCost(const QImage &sample, const QString &format, int quality, const QByteArray &encoding = {});

// The size of the whole from the size of its sample: the fixed cost once, the rest x ratio.
qint64 extrapolatedSize(qint64 sampleBytes, qint64 fixed, double ratio);

// A budget for the whole turned into a budget for its sample; at least 1, `budget` itself when
// it is not positive.
qint64 sampleBudget(qint64 budget, qint64 fixed, double ratio);

// Decodes an encoding of `format` as a viewer would: WebP through libwebp, HEIC and AVIF through
// a temporary "tndr_preview_XXXXXX" file of the temporary folder (removed at once) when they do
// not decode from memory, others through Qt. Null when nothing decodes it.
QImage decodeEncoding(const QByteArray &bytes, const QString &format);

// `picture` encoded as the engine encodes an output in `mode`: losslessly at 100, by the
// perceptual search for SmartLossy, at `quality` in every other mode.
QByteArray encodeForMode(const QImage &picture, const QString &format, int mode, int quality,
                         const std::function<bool()> &cancelled);

// The size of an output's image data as the engine encodes it in `mode`, measured on `sample`, a
// picture `ratio` times smaller than the output (the output itself, or tiles of it): the sample
// encoded the same way (in the target modes by the search for `budget`, the budget of the whole,
// turned into one for the sample), the fixed cost of its format counted once, and a PNG as the
// optimiser at `optimizationLevel` leaves it (pngHints, asked once the sample is encoded: what the
// caller knows of the PNG). In the target modes a sample whose figure comes above `budget` by no
// more than a sample's error gives `budget`. `encoding` gets the sample's encoding. -1 when
// cancelled; 0 when nothing was encoded.
qint64 measureOutput(const QImage &sample, double ratio, const QString &format, int mode, int quality,
                     qint64 budget, int optimizationLevel, const std::function<PngEstimateHints()> &pngHints,
                     const std::function<bool()> &cancelled, QByteArray *encoding = nullptr);

// value x factor truncated, saturating at the limits of a 64-bit integer.
qint64 scaledSize(qint64 value, double factor);

// The process-wide pool of the size estimates and of the preview's refinements: two threads,
// created on first use and never destroyed.
QThreadPool *estimatePool();

} // namespace PreviewEncoding
