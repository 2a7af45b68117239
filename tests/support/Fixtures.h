#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

class ZopfliPng;

namespace fixtures {

// A smooth gradient with seeded noise, and optionally a varying alpha channel: photo-like
// enough that encoders behave as on real photos, yet reproducible.
QImage makeTestImage(int width, int height, bool alpha = false, quint32 seed = 1,
                     QImage::Format format = QImage::Format_RGBA8888);

// makeTestImage with a strong fine texture over it. Structural similarity rates detail, so on
// this image lossy encoders keep a high similarity well below their top qualities, as on real
// photos; on the plain noisy gradient they do not.
QImage makeTexturedImage(int width, int height, quint32 seed = 7);

// Flat areas with a few hard edges: the kind of image palette PNG is made for.
QImage makeFlatImage(int width, int height, bool alpha = false);

// Detail at every scale, strongest at the coarse ones, as in photographs: octaves of smooth
// value noise from a 64-pixel grid down to single pixels.
QImage makePhotoLikeImage(int width, int height, quint32 seed = 7);

// A desktop window: panels, a gradient title bar, icons and lines of text-like marks.
QImage makeScreenshotLikeImage(int width, int height, quint32 seed = 3);

// Flat graphics drawn as their programs draw them: anti-aliased shapes and real text on large
// single-colour areas. A window with panels, buttons and lines of text; a diagram of labelled
// boxes joined by lines; a logo on a plain background; a bar chart with axes, grid and labels; a
// page of text. Text comes from the system's fonts (blank where there are none).
enum class FlatGraphic { Screenshot, Diagram, Logo, Chart, Text };
QImage makeFlatGraphic(FlatGraphic kind, int width, int height, quint32 seed = 5);
const char *flatGraphicName(FlatGraphic kind);

// Small files whose headers claim a size far beyond their data, for refusals that must come
// before anything is decoded: a baseline JPEG of 64 x 48 pixels with its frame header claiming
// the size (sides up to 65535), an SVG of about 100 bytes, an 8-bit RGB PNG holding the image data
// of one row, and a lossy WebP of 16 x 16 pixels with its frame header claiming it (sides up to
// 16383).
QByteArray jpegClaiming(const QSize &size);
// The same as a progressive JPEG (the library's standard scans), its colour sampled in full (4:4:4)
// or at half each side (4:2:0): a decoder of such a file holds the coefficients of the size claimed.
QByteArray progressiveJpegClaiming(const QSize &size, bool subsampled);
QByteArray svgClaiming(const QSize &size);
QByteArray pngClaiming(const QSize &size);
QByteArray webpClaiming(const QSize &size);

// The image as Qt's writer for the format puts it in a file, at the quality when one is given.
QByteArray qtEncoded(const QImage &image, const char *format, int quality = -1);

bool writeFile(const QString &path, const QByteArray &data);
QByteArray readFile(const QString &path);

// Runs an external program; returns its exit code (-1 when it could not be started)
// and fills *output with standard output and error together.
int runTool(const QString &program, const QStringList &args, QString *output = nullptr, int timeoutMs = 120000);
bool haveTool(const QString &program);

// Largest per-channel difference between two images of equal size, after converting both
// to RGBA8888; -1 when the sizes differ or either is null.
int maxChannelDifference(const QImage &a, const QImage &b);

// Success when zopflipng is loaded: dev.sh installs it (libzopfli1) and every build here loads
// it, so PNG optimisation at levels 1 to 3 is checked against its bytes; otherwise a failure
// that says why it is not loaded.
testing::AssertionResult zopfliLoaded();
testing::AssertionResult zopfliLoaded(const ZopfliPng &zopfli);

// Points HOME, the XDG folders and the user-scope preferences of the whole process at one fresh
// temporary folder, so that caches and settings written by the code under test stay there.
// Call before anything reads a preference; returns the folder.
QString useTemporaryHome();

} // namespace fixtures
