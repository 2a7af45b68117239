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
#include "Waits.h"
#include "HeifFixtures.h"
#include "PictureFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>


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

// Writes an image file of the given kind: the photo as a camera-like JPEG, the screenshot as a PNG.
inline QString writePhotoJpeg(const QString &dir, const QString &name, int width, int height, quint32 seed = 7)
{
    const QString path = QDir(dir).filePath(name);
    const QByteArray jpeg = ImageCodecs::encodeJpegMozjpeg(fixtures::makePhotoLikeImage(width, height, seed), 92);
    return fixtures::writeFile(path, jpeg) ? path : QString();
}

inline QString writeScreenshotPng(const QString &dir, const QString &name, int width, int height)
{
    const QString path = QDir(dir).filePath(name);
    const QByteArray png = ImageCodecs::writePngLossless(fixtures::makeScreenshotLikeImage(width, height));
    return fixtures::writeFile(path, png) ? path : QString();
}

inline QString writeFlatGraphicPng(const QString &dir, fixtures::FlatGraphic kind, int width, int height)
{
    const QString path = QDir(dir).filePath(QStringLiteral("%1.png").arg(QLatin1String(fixtures::flatGraphicName(kind))));
    const QByteArray png = ImageCodecs::writePngLossless(fixtures::makeFlatGraphic(kind, width, height));
    return fixtures::writeFile(path, png) ? path : QString();
}

// An animated WebP and an animated PNG of the same three frames: their paths, empty on failure.
inline QStringList writeAnimations(const QString &dir, int width, int height)
{
    const QList<QImage> frames = fixtures::distinctFrames(3, width, height);
    const QString webp = QDir(dir).filePath(QStringLiteral("anim.webp"));
    const QString png = QDir(dir).filePath(QStringLiteral("anim.png"));
    if (!fixtures::writeFile(webp, fixtures::animatedWebp(frames)) || !fixtures::writeFile(png, fixtures::animatedPng(frames)))
        return {};
    return {webp, png};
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

// Waits until the spy has at least `count` signals; false on time-out. Encoding a large photo
// on a busy machine takes minutes: the ceiling is long.
inline bool waitFor(QSignalSpy &spy, int count, int timeoutMs = waits::ceiling(400000))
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

// The figure the interface ends up showing for a preview of `path` under the controller's
// settings to `format`: previewReady's, or the refinement announced with it. -1 when no figure
// came.
inline qint64 promisedSize(ApplicationViewer &viewer, const QString &path, int format)
{
    const CompressionSettings *settings = viewer.settings()->compression();
    QSignalSpy ready(&viewer, &ApplicationViewer::previewReady);
    QSignalSpy pending(&viewer, &ApplicationViewer::previewSizePending);
    QSignalSpy refined(&viewer, &ApplicationViewer::previewSizeRefined);
    viewer.updatePreview(QUrl::fromLocalFile(path), settings->quality(), formatName(format),
                         settings->compressionMode(), settings->targetFileSize(), settings->targetPercent(),
                         settings->optimizationLevel());
    if (!waitFor(ready, 1))
        return -1;
    if (!pending.isEmpty())
        return waitFor(refined, 1) ? refined.at(0).at(0).toLongLong() : -1;
    return ready.at(0).at(0).toLongLong();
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
