#include "ListTestHarness.h"
#include "Waits.h"

#include "engine/CompressionEngine.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"

#include <QBuffer>
#include <QColor>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QLocale>
#include <QMutexLocker>
#include <QPainter>
#include <QRandomGenerator>
#include <QSvgRenderer>
#include <QThread>
#include <QUrlQuery>

QImage ListThumbProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // The counter lets tests see whether a thumbnail was requested again.
    ++requests;
    // The id is the percent-encoded path that thumbUrl builds, and anything after '?' is a
    // cache-busting token that is dropped before decoding.
    QImageReader reader(QUrl::fromPercentEncoding(id.section(QLatin1Char('?'), 0, 0).toLatin1()));
    reader.setAutoTransform(true);
    if (requestedSize.isValid() && reader.size().isValid())
        reader.setScaledSize(reader.size().scaled(requestedSize, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (size)
        *size = image.size();
    return image;
}

QImage ListPreviewProvider::requestImage(const QString &id, QSize *size, const QSize &)
{
    // The mutex keeps a request from reading the pair while setPair replaces it.
    QMutexLocker lock(&m_mutex);
    // Any id that does not start with "before" gets the after image.
    const QImage image = id.startsWith(QLatin1String("before")) ? m_before : m_after;
    if (size)
        *size = image.size();
    return image;
}

void ListPreviewProvider::setPair(const QImage &before, const QImage &after)
{
    QMutexLocker lock(&m_mutex);
    m_before = before;
    m_after = after;
}

QImage ListSvgProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // The id has the form "name/color". The text before the last slash names an SVG in m_dir, and
    // the text after it is a color.
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    QFile file(m_dir + QLatin1Char('/') + id.left(slash) + QStringLiteral(".svg"));
    // Without a requested size the image is 24x24. Because it starts transparent, a missing file
    // yields a blank image.
    QImage image(requestedSize.isValid() ? requestedSize : QSize(24, 24), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (file.open(QIODevice::ReadOnly)) {
        QColor c(id.mid(slash + 1));
        // The placeholder color in the SVG is replaced by the inverse of the id's color, so
        // "#ff0000" renders as #00ffff.
        const QColor inverse = QColor::fromRgb(255 - c.red(), 255 - c.green(), 255 - c.blue());
        QByteArray svg = file.readAll();
        svg.replace("#010203", inverse.name().toLatin1());
        QSvgRenderer renderer(svg);
        QPainter painter(&image);
        renderer.render(&painter);
    }
    if (size)
        *size = image.size();
    return image;
}

QString ListTestBackend::thumbUrl(QVariant src, QString bust)
{
    // Both URLs and strings are accepted. A local-file URL becomes its path, and any other URL
    // keeps its text form.
    QString path = src.metaType().id() == QMetaType::QUrl
                       ? (src.toUrl().isLocalFile() ? src.toUrl().toLocalFile() : src.toUrl().toString())
                       : src.toString();
    if (path.isEmpty())
        return {};
    QString url = QStringLiteral("image://thumb/") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    if (!bust.isEmpty())
        url += QStringLiteral("?v=") + bust;
    return url;
}

QString ListTestBackend::formatDataSize(qlonglong bytes)
{
    // The traditional format uses 1024-based units with one decimal, so 1536 becomes "1.5 KB".
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

bool ListTestBackend::keepsSourceWhenBigger(QString fileName, bool resized)
{
    // The call is recorded, then answered with the engine's real decision under its current
    // settings.
    record(QStringLiteral("keepsSourceWhenBigger"), {fileName, resized});
    const SettingsSnapshot snapshot = m_engine->captureSettings();
    const QString format = CompressionEngine::determineOutputFormat(fileName, snapshot);
    return CompressionEngine::canFallbackToOriginal(snapshot, format,
                                                    CompressionEngine::isFormatConversion(fileName, format), resized);
}

void ListTestBackend::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                    qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    // This call is only recorded; answerPreview supplies the result later.
    record(QStringLiteral("updatePreview"),
           {source, quality, format, compressionMode, targetFileSize, targetPercent, optimizationLevel});
}

void ListTestBackend::computeEstimateRatio(QString format, int compressionMode, int quality,
                                           qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    record(QStringLiteral("computeEstimateRatio"),
           {format, compressionMode, quality, targetFileSize, targetPercent, optimizationLevel});
}

void ListTestBackend::clearCalls()
{
    m_calls.clear();
    emit callsChanged();
}

int ListTestBackend::callCount(const QString &name) const
{
    int n = 0;
    for (const QVariant &call : m_calls)
        n += call.toMap().value(QStringLiteral("name")).toString() == name;
    return n;
}

QVariantList ListTestBackend::lastArgs(const QString &name) const
{
    // The search runs from the newest call, so the latest arguments win.
    for (auto it = m_calls.crbegin(); it != m_calls.crend(); ++it) {
        const QVariantMap call = it->toMap();
        if (call.value(QStringLiteral("name")).toString() == name)
            return call.value(QStringLiteral("args")).toList();
    }
    return {};
}

void ListTestBackend::answerPreview(qlonglong estimatedSize)
{
    const QVariantList args = lastArgs(QStringLiteral("updatePreview"));
    if (!args.isEmpty()) {
        // Argument 0 is the source URL and argument 1 is the quality, in the order updatePreview
        // records them.
        QImageReader reader(args.at(0).toUrl().toLocalFile());
        reader.setAutoTransform(true);
        QImage before = reader.read();
        // The longest side is capped at 800 px, so 1600x1200 becomes 800x600.
        if (before.width() > 800 || before.height() > 800)
            before = before.scaled(800, 800, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpg");
        writer.setQuality(args.at(1).toInt());
        writer.write(before);
        // The after image is JPEG-encoded at the recorded quality and decoded again, so it shows
        // real compression.
        m_preview->setPair(before, QImage::fromData(bytes));
    }
    // The signal is emitted even when no updatePreview was recorded, and the pair is then left
    // unchanged.
    emit previewReady(estimatedSize);
}

void ListTestBackend::record(const QString &name, const QVariantList &args)
{
    m_calls.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("args"), args}});
    emit callsChanged();
}

namespace {
// These are the schemes that answerUrlOpening redirects and the destructor restores.
const char *const kUrlSchemes[] = {"file", "http", "https"};
}

void ListTestHarness::holdEncoding()
{
    // Releasing first lets threads held by an earlier probe return and leaves one probe active.
    releaseEncoding();
    if (!m_engine)
        return;
    // The probe captures its own shared_ptr, so the flags outlive m_hold after a release while
    // encoding threads still run.
    const auto hold = std::make_shared<Hold>();
    m_hold = hold;
    CompressionEngine::ItemProbe probe;
    // The probe runs on the encoding thread for each item. It counts itself as holding and sleeps
    // in 2 ms steps until released, or until the wait ceiling passes, so a forgotten release
    // cannot block forever.
    probe.encoding = [hold](const QString &) {
        ++hold->holding;
        const QDeadlineTimer ceiling(waits::kCeilingMs);
        while (!hold->released && !ceiling.hasExpired())
            QThread::msleep(2);
        --hold->holding;
    };
    m_engine->setItemProbe(probe);
}

void ListTestHarness::setEngine(CompressionEngine *engine)
{
    m_engine = engine;
}

void ListTestHarness::releaseEncoding()
{
    // The flag is set before the pointer is dropped so that waiting probes exit. Clearing the
    // probe stops new items from being held.
    if (m_hold)
        m_hold->released = true;
    m_hold.reset();
    if (m_engine)
        m_engine->setItemProbe({});
}

bool ListTestHarness::encodingHeld() const
{
    // This is true only while at least one item is waiting inside the probe.
    return m_hold && m_hold->holding > 0;
}

ListTestHarness::~ListTestHarness()
{
    releaseEncoding();
    // Handlers are unset only if this harness set them.
    if (m_answersUrls) {
        for (const char *scheme : kUrlSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
}

void ListTestHarness::answerUrlOpening()
{
    for (const char *scheme : kUrlSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
    m_answersUrls = true;
}

bool ListTestHarness::screenshot(const QString &name) const
{
    const QString dir = qEnvironmentVariable("TINDREL_SHOTS_DIR");
    // A screenshot needs an output folder, a plain file name and an X display; otherwise the call
    // returns false without taking one.
    if (dir.isEmpty() || name.contains(QLatin1Char('/')) || qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    QDir().mkpath(dir);
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                            QDir(dir).filePath(name + QStringLiteral(".png"))});
    // Success requires the external import tool to finish within the ceiling and exit normally
    // with code 0.
    return import.waitForFinished(waits::kCeilingMs) && import.exitStatus() == QProcess::NormalExit && import.exitCode() == 0;
}

QVariantList ListTestHarness::makeImages(int count, int width, int height, const QString &format,
                                         const QString &prefix)
{
    QVariantList urls;
    // The fixed seed gives the same pixels, and so the same file sizes, on every run.
    QRandomGenerator rng(4711);
    for (int i = 0; i < count; ++i) {
        // A gradient with noise whose amount varies, so sizes and sort orders differ.
        QImage image(width, height, QImage::Format_RGB32);
        // Noise ranges from 4 to 43: i = 0 gives 4 and i = 1 gives 11.
        const int noise = 4 + (i * 7) % 40;
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < width; ++x) {
                const int n = int(rng.bounded(noise));
                // The mask wraps each channel into 0 to 255.
                line[x] = qRgb((x * 255 / width + n) & 255, (y * 255 / height + n) & 255, (i * 37 + n) & 255);
            }
        }
        // m_serial keeps rising across calls, so names never collide, even with the same prefix.
        // For example, prefix "a", serial 0, index 0 and png give "a_0_0.png".
        const QString path = m_dir.filePath(QStringLiteral("%1_%2_%3.%4").arg(prefix).arg(m_serial++).arg(i).arg(format));
        // The format comes from the suffix and the quality is 90.
        image.save(path, nullptr, 90);
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
}

QUrl ListTestHarness::makeBroken(const QString &name)
{
    QFile file(m_dir.filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(2048, 'x'));
    return QUrl::fromLocalFile(file.fileName());
}

QUrl ListTestHarness::makeTruncatedJpeg(const QString &name)
{
    // A whole JPEG is written first under the prefix "whole", and its first half is copied, so the
    // header survives but the data is cut.
    const QUrl whole = makeImages(1, 320, 240, QStringLiteral("jpg"), QStringLiteral("whole")).value(0).toUrl();
    QFile source(whole.toLocalFile());
    QFile file(m_dir.filePath(name));
    if (source.open(QIODevice::ReadOnly) && file.open(QIODevice::WriteOnly))
        file.write(source.read(source.size() / 2));
    return QUrl::fromLocalFile(file.fileName());
}

void ListTestHarness::addImages(const QVariantList &urls)
{
    QList<QUrl> list;
    for (const QVariant &url : urls)
        list.append(url.toUrl());
    // The model loads the rows' information itself; a second load could land after a test's
    // setImageInfo and replace it.
    m_model->insertImages(m_model->count(), list, {});
}

void ListTestHarness::clearQueue()
{
    m_model->removeAll();
}

void ListTestHarness::setResult(int row, int status, qlonglong compressedSize, const QString &outputPath,
                                const QString &error)
{
    // Out-of-range rows give null, and the call is ignored.
    ImageSettings *item = m_model->get(row);
    if (!item)
        return;
    item->setCompressedSize(compressedSize);
    item->setOutputPath(outputPath);
    item->setErrorMessage(error);
    // The status is set last, so anything reacting to it already sees the size, path and error.
    item->setStatus(ImageSettings::Status(status));
}

void ListTestHarness::setTargetSize(int row, qlonglong targetSize)
{
    if (ImageSettings *item = m_model->get(row))
        item->setTargetSize(targetSize);
}

void ListTestHarness::setEstimatedSize(int row, qlonglong size)
{
    if (ImageSettings *item = m_model->get(row))
        item->setEstimatedSize(size);
}

void ListTestHarness::setEstimate(int row, qlonglong size, qlonglong targetSize, const QString &expectedError)
{
    if (ImageSettings *item = m_model->get(row))
        item->setEstimate(size, targetSize, expectedError);
}

void ListTestHarness::setImageInfo(int row, const QVariantMap &info)
{
    if (ImageSettings *item = m_model->get(row))
        item->setImageInfo(info);
}
