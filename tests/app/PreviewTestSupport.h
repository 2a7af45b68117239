#pragma once

#include "app/ApplicationViewer.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "engine/Settings.h"

#include "Fixtures.h"
#include "HeifFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>

#include <gtest/gtest.h>

#include <memory>

namespace previewtest {

// The controller reads preferences, a metadata store and a cache: all of them in a home of ours.
class TemporaryHome : public ::testing::Environment
{
public:
    void SetUp() override { fixtures::useTemporaryHome(); }
};

inline const char *formatName(int outputFormat)
{
    static const char *const names[] = {"", "jpg", "png", "webp", "heic", "avif"};
    return names[outputFormat];
}

// Detail at every scale, strongest at the coarse ones, as in photographs: octaves of smooth
// value noise from a 64-pixel grid down to single pixels, each octave half as strong.
inline QImage makePhotoLikeImage(int width, int height, quint32 seed = 7)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    struct Octave
    {
        int cell;
        double amplitude;
        QList<float> grid; // 3 channels per node
        int columns;
    };
    QList<Octave> octaves;
    double amplitude = 70.0;
    for (int cell = 64; cell >= 1; cell /= 2, amplitude *= 0.55) {
        Octave o{cell, amplitude, {}, width / cell + 2};
        const int rows = height / cell + 2;
        o.grid.resize(qsizetype(o.columns) * rows * 3);
        for (float &v : o.grid)
            v = float(random.generateDouble() * 2.0 - 1.0);
        octaves.push_back(std::move(o));
    }
    for (int y = 0; y < height; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            double c[3] = {110.0 + 60.0 * x / width, 120.0, 140.0 - 50.0 * y / height};
            for (const Octave &o : octaves) {
                const double fx = double(x) / o.cell, fy = double(y) / o.cell;
                const int ix = int(fx), iy = int(fy);
                const double tx = fx - ix, ty = fy - iy;
                for (int ch = 0; ch < 3; ++ch) {
                    auto at = [&](int gx, int gy) { return o.grid[(qsizetype(gy) * o.columns + gx) * 3 + ch]; };
                    const double top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
                    const double bottom = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
                    c[ch] += o.amplitude * (top * (1 - ty) + bottom * ty);
                }
            }
            line[x] = qRgb(std::clamp(int(c[0]), 0, 255), std::clamp(int(c[1]), 0, 255), std::clamp(int(c[2]), 0, 255));
        }
    }
    return image;
}

// A desktop window: panels, a gradient title bar, icons and lines of text-like marks.
inline QImage makeScreenshotLikeImage(int width, int height, quint32 seed = 3)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(246, 246, 248));
    QRandomGenerator random(seed);
    for (int y = 0; y < 48 && y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(40 + y, 70 + y, 140 + y));
    const int sidebar = width / 5;
    for (int y = 48; y < height; ++y)
        for (int x = 0; x < sidebar; ++x)
            image.setPixel(x, y, qRgb(226, 228, 234));
    // Icons: small coloured squares with a border.
    for (int i = 0; i < 40; ++i) {
        const int x0 = 16 + int(random.bounded(std::max(1, sidebar - 40))), y0 = 60 + int(random.bounded(std::max(1, height - 100)));
        const QRgb colour = qRgb(int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256)));
        for (int y = y0; y < y0 + 20 && y < height; ++y)
            for (int x = x0; x < x0 + 20 && x < width; ++x)
                image.setPixel(x, y, (y == y0 || x == x0 || y == y0 + 19 || x == x0 + 19) ? qRgb(60, 60, 60) : colour);
    }
    // Text: rows of glyph-sized marks, anti-aliased at their edges.
    for (int row = 70; row + 14 < height; row += 22) {
        int x = sidebar + 24;
        const int end = sidebar + 24 + int(random.bounded(std::max(1, width - sidebar - 48)));
        while (x < end && x + 10 < width) {
            const int glyph = 4 + int(random.bounded(6));
            for (int y = row; y < row + 12; ++y)
                for (int gx = x; gx < x + glyph; ++gx) {
                    if (random.bounded(3) == 0)
                        continue;
                    const int shade = 20 + int(random.bounded(120));
                    image.setPixel(gx, y, qRgb(shade, shade, shade + 10));
                }
            x += glyph + 2 + (random.bounded(6) == 0 ? 6 : 0);
        }
    }
    return image;
}

// Writes an image file of the given kind: the photo as a camera-like JPEG, the screenshot as a PNG.
inline QString writePhotoJpeg(const QString &dir, const QString &name, int width, int height, quint32 seed = 7)
{
    const QString path = QDir(dir).filePath(name);
    const QByteArray jpeg = ImageCodecs::encodeJpegMozjpeg(makePhotoLikeImage(width, height, seed), 92);
    return fixtures::writeFile(path, jpeg) ? path : QString();
}

inline QString writeScreenshotPng(const QString &dir, const QString &name, int width, int height)
{
    const QString path = QDir(dir).filePath(name);
    const QByteArray png = ImageCodecs::writePngLossless(makeScreenshotLikeImage(width, height));
    return fixtures::writeFile(path, png) ? path : QString();
}

// The controller with every setting at a known value: compression to `format` by `mode`,
// outputs into `outputDir`, no resizing, metadata dropped (so that sizes compare image data).
inline void configure(ApplicationViewer &viewer, int format, int mode, int quality, const QString &outputDir)
{
    CompressionSettings *c = viewer.settings()->compression();
    c->setOutputFormat(CompressionSettings::OutputFormat(format));
    c->setCompressionMode(CompressionSettings::CompressionMode(mode));
    c->setQuality(quality);
    c->setKeepMetadata(false);
    c->setOptimizationLevel(0);
    viewer.settings()->resize()->setEnabled(false);
    OutputSettings *o = viewer.settings()->output();
    o->setConvertToSourceFolder(false);
    o->setDirPath(outputDir);
    o->setOverwriteExisting(false);
    o->setKeepFolderStructure(false);
}

// Waits until the spy has at least `count` signals; false on time-out.
inline bool waitFor(QSignalSpy &spy, int count, int timeoutMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    while (spy.count() < count && clock.elapsed() < timeoutMs)
        spy.wait(100);
    return spy.count() >= count;
}

// Lets queued deliveries and late tasks arrive for a while.
inline void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The size of the file the engine writes for `path` under the controller's current settings.
inline qint64 engineWrittenSize(ApplicationViewer &viewer, const QString &path)
{
    CompressionEngine *engine = viewer.engine();
    const SettingsSnapshot snapshot = engine->captureSettings();
    engine->resetOutputReservations({path});
    const CompressionEngine::EncodeResult encoded = engine->encodeOne(path, snapshot);
    if (!encoded.ok)
        return -1;
    const CompressionEngine::WriteResult written = engine->writeOne(encoded, snapshot, QString());
    if (!written.ok)
        return -1;
    const qint64 size = QFileInfo(written.outputPath).size();
    QFile::remove(written.outputPath);
    return size;
}

} // namespace previewtest
