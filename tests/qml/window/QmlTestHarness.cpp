#include "QmlTestHarness.h"

#include "app/AppPalette.h"
#include "engine/ImagesModel.h"

#include <QColor>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLocale>
#include <QMimeData>
#include <QMutexLocker>
#include <QPalette>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

QString TestBackend::imageNameFilter() const
{
    return QStringLiteral("*.jpg *.jpeg *.png *.webp *.heic *.avif");
}

void TestBackend::addFiles(const QList<QUrl> &urls)
{
    // The URLs become strings wrapped as one list argument, so args holds a single element rather
    // than one per file.
    QVariantList list;
    for (const QUrl &url : urls)
        list.append(url.toString());
    record(QStringLiteral("addFiles"), QVariantList{QVariant(list)});
}

QString TestBackend::formatDataSize(qlonglong bytes) const
{
    // Formats with the default locale, one decimal place and 1024-based traditional units.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

QString TestBackend::thumbUrl(QVariant src, QString bust)
{
    const QUrl url = src.toUrl();
    const QString path = url.isLocalFile() ? url.toLocalFile() : src.toString();
    if (path.isEmpty())
        return {};
    QString result = QStringLiteral("image://thumb/") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    // The bust value only changes the URL, so the engine sees a new source and requests the image
    // again: ?v=2 is appended.
    if (!bust.isEmpty())
        result += QStringLiteral("?v=") + bust;
    return result;
}

bool TestBackend::keepsSourceWhenBigger(QString fileName, bool resized)
{
    record(QStringLiteral("keepsSourceWhenBigger"), {fileName, resized});
    // True only when not resized, so a test reaches both outcomes by varying that flag.
    return !resized;
}

void TestBackend::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    record(QStringLiteral("updatePreview"),
           {source, quality, format, compressionMode, targetFileSize, targetPercent, optimizationLevel});
}

void TestBackend::computeEstimateRatio(QString format, int compressionMode, int quality,
                                       qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    record(QStringLiteral("computeEstimateRatio"),
           {format, compressionMode, quality, targetFileSize, targetPercent, optimizationLevel});
}

void TestBackend::setLanguage(const QString &code)
{
    // Setting the same code again emits nothing, so a test counting languageChanged sees only real
    // changes.
    if (code == m_language)
        return;
    m_language = code;
    emit languageChanged();
}

QVariantList TestBackend::loadPresets()
{
    // A missing resource, or JSON whose top level is not an array, yields an empty list.
    QFile file(QStringLiteral(":/presets.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isArray() ? document.array().toVariantList() : QVariantList();
}

bool TestBackend::isFormatWriteSupported(const QString &) const
{
    return true;
}

QString TestBackend::selectFolder(const QString &start)
{
    // The empty answer is what the documents get from a cancelled chooser.
    record(QStringLiteral("selectFolder"), {start});
    return QString();
}

QString TestBackend::languageDisplayName(const QString &code) const
{
    // An empty code is the automatic choice; other codes are named in their own language, as
    // QLocale gives it.
    return code.isEmpty() ? QStringLiteral("Automatic") : QLocale(code).nativeLanguageName();
}

void TestBackend::clearCalls()
{
    m_calls.clear();
    emit callsChanged();
}

void TestBackend::record(const QString &name, const QVariantList &args)
{
    m_calls.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("args"), args}});
    emit callsChanged();
}

void TestEngine::compressAll()
{
    // Calls without arguments are stored with no args key at all, whereas TestBackend always
    // stores args, even when empty.
    m_calls.append(QVariantMap{{QStringLiteral("name"), QStringLiteral("compressAll")}});
    emit callsChanged();
}

void TestEngine::compressIndices(const QList<int> &indices)
{
    QVariantList rows;
    for (int row : indices)
        rows.append(row);
    m_calls.append(QVariantMap{{QStringLiteral("name"), QStringLiteral("compressIndices")},
                               {QStringLiteral("args"), QVariantList{QVariant(rows)}}});
    emit callsChanged();
}

void TestEngine::cancel()
{
    m_calls.append(QVariantMap{{QStringLiteral("name"), QStringLiteral("cancel")}});
    emit callsChanged();
}

void TestEngine::clearCalls()
{
    m_calls.clear();
    emit callsChanged();
}

QImage RecordingSvgProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    {
        // The lock covers only the append and is released before delegating, so rendering one SVG
        // never holds up recording on other threads.
        QMutexLocker lock(&m_mutex);
        m_requests.append(id);
    }
    return SvgImageProvider::requestImage(id, size, requestedSize);
}

QStringList RecordingSvgProvider::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void RecordingSvgProvider::clear()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}

QmlTestHarness::QmlTestHarness(ImagesModel *model, RecordingSvgProvider *svg, AppPalette *palette,
                               QObject *parent)
    : QObject(parent), m_model(model), m_svg(svg), m_palette(palette), m_dir(new QTemporaryDir)
{
}

QVariant QmlTestHarness::settingValue(const QString &key) const
{
    // A fresh QSettings picks up the organisation and application names set at startup, so it
    // reads the store the application uses.
    return QSettings().value(key);
}

void QmlTestHarness::setSettingValue(const QString &key, const QVariant &value)
{
    QSettings settings;
    settings.setValue(key, value);
    // sync writes at once, so a QSettings made elsewhere sees the value without waiting.
    settings.sync();
}

void QmlTestHarness::clearSettings()
{
    QSettings settings;
    // Only these groups are removed; keys outside them survive between tests.
    for (const char *group : {"Window", "Layout", "Preset", "PreviewWindow"})
        settings.remove(QLatin1String(group));
    settings.sync();
}

QVariantList QmlTestHarness::queueImages(int count, int width, int height)
{
    QList<QUrl> urls;
    QVariantList result;
    for (int i = 0; i < count; ++i) {
        // m_serial keeps counting across calls, so names never repeat within one harness: the
        // third image queued overall is queued_0003.png; past 9999 the name just grows wider.
        const QString name = QStringLiteral("queued_%1.png").arg(++m_serial, 4, 10, QLatin1Char('0'));
        const QString path = writeImage(name, width, height, QStringLiteral("#3a7bd5"));
        urls.append(QUrl::fromLocalFile(path));
        result.append(urls.last().toString());
    }
    // Appends at the end of the model, with one empty string per URL in the second list.
    m_model->insertImages(m_model->count(), urls, QList<QString>(urls.size()));
    return result;
}

QString QmlTestHarness::tempPath(const QString &name) const
{
    return m_dir->filePath(name);
}

QString QmlTestHarness::writeFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = m_dir->filePath(name);
    // Missing parent folders are created, so a name may hold a subpath such as a/b.png; a file
    // that cannot be opened gives an empty path.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(bytes);
    return path;
}

// A gradient with a diagonal band, so a before-and-after pair differs visibly.
QString QmlTestHarness::writeImage(const QString &name, int width, int height, const QString &tint) const
{
    QImage image(width, height, QImage::Format_RGB32);
    const QColor color = QColor::fromString(tint);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // t runs from 0 at the left edge to 1 at the right; qMax keeps a width of 1 from
            // dividing by zero.
            const double t = double(x) / qMax(1, width - 1);
            // A pixel is in the band when within width/12 of the diagonal x = y*width/height: for
            // 64 by 48, row 24 centres at x = 32 and the band covers x 28 to 36. Widths below 12
            // give no band.
            const bool band = qAbs(x - y * width / qMax(1, height)) < width / 12;
            const QColor c = band ? QColor(250, 250, 250)
                                  : QColor(int(color.red() * t), int(color.green() * (1 - t) + 40),
                                           qMin(255, int(color.blue() * 0.5 + 100 * t)));
            image.setPixel(x, y, c.rgb());
        }
    }
    const QString path = m_dir->filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The format follows the name's suffix; an unsupported suffix or a failed save yields an empty
    // string.
    return image.save(path) ? path : QString();
}

bool QmlTestHarness::drag(QQuickWindow *window, const QString &kind, const QVariantList &urls, int x, int y)
{
    if (!window)
        return false;
    // The events only borrow the data; it lives until the next drag.
    static QMimeData *data = nullptr;
    if (kind == QLatin1String("enter")) {
        delete data;
        data = new QMimeData;
        QList<QUrl> list;
        for (const QVariant &url : urls)
            list.append(url.toUrl());
        data->setUrls(list);
    }
    // A move or drop with no earlier enter still gets an empty data object rather than null.
    if (!data)
        data = new QMimeData;
    const QPoint pos(x, y);
    if (kind == QLatin1String("enter")) {
        QDragEnterEvent event(pos, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &event);
        return event.isAccepted();
    }
    if (kind == QLatin1String("move")) {
        QDragMoveEvent event(pos, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &event);
        return event.isAccepted();
    }
    if (kind == QLatin1String("leave")) {
        QDragLeaveEvent event;
        QGuiApplication::sendEvent(window, &event);
        // A leave carries no acceptance to report, so it always answers true.
        return true;
    }
    if (kind == QLatin1String("drop")) {
        QDropEvent event(QPointF(pos), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &event);
        return event.isAccepted();
    }
    return false;
}

QStringList QmlTestHarness::keyBindings(int standardKey) const
{
    QStringList result;
    // The int is cast straight to the enum, so tests pass QKeySequence's numeric values; a key
    // with no binding gives an empty list, and portable text keeps names such as Ctrl+C.
    for (const QKeySequence &sequence : QKeySequence::keyBindings(QKeySequence::StandardKey(standardKey)))
        result.append(sequence.toString(QKeySequence::PortableText));
    return result;
}

QString QmlTestHarness::readResource(const QString &path) const
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList QmlTestHarness::resourceEntries(const QString &dir) const
{
    // File names only, sorted by name; an unknown folder yields an empty list.
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

QSize QmlTestHarness::imageSize(const QString &path) const
{
    // Decodes the whole image to measure it; an unreadable path gives 0 by 0.
    return QImage(path).size();
}

void QmlTestHarness::setDarkPalette(bool dark)
{
    m_palette->setPalette(testPalette(dark));
}

bool QmlTestHarness::saveWindow(QQuickWindow *window, const QString &path) const
{
    return window && window->grabWindow().save(path);
}

QString QmlTestHarness::shotsDir() const
{
    return qEnvironmentVariable("TINDREL_SHOTS_DIR");
}

QString QmlTestHarness::cursorShapeName(int shape) const
{
    switch (shape) {
    case Qt::ArrowCursor: return QStringLiteral("arrow");
    case Qt::PointingHandCursor: return QStringLiteral("pointingHand");
    case Qt::SizeHorCursor: return QStringLiteral("sizeHor");
    // Shapes not named here come back as their number in text.
    default: return QString::number(shape);
    }
}

QPalette testPalette(bool dark)
{
    // Roles not set keep QPalette's defaults; Shadow is black in both variants.
    QPalette p;
    if (dark) {
        p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
        p.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
        p.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x26));
        p.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
        p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
        p.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
        p.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
        p.setColor(QPalette::HighlightedText, QColor(0x10, 0x10, 0x10));
        p.setColor(QPalette::Mid, QColor(0x50, 0x50, 0x50));
        p.setColor(QPalette::Light, QColor(0x60, 0x60, 0x60));
        p.setColor(QPalette::Midlight, QColor(0x48, 0x48, 0x48));
        p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
        p.setColor(QPalette::Shadow, QColor(0, 0, 0));
        p.setColor(QPalette::Link, QColor(0x41, 0x9c, 0xff));
    } else {
        p.setColor(QPalette::Window, QColor(0xec, 0xec, 0xec));
        p.setColor(QPalette::WindowText, QColor(0x1a, 0x1a, 0x1a));
        p.setColor(QPalette::Base, QColor(0xff, 0xff, 0xff));
        p.setColor(QPalette::AlternateBase, QColor(0xf4, 0xf5, 0xf5));
        p.setColor(QPalette::Text, QColor(0x10, 0x10, 0x10));
        p.setColor(QPalette::Button, QColor(0xf6, 0xf6, 0xf6));
        p.setColor(QPalette::ButtonText, QColor(0x1a, 0x1a, 0x1a));
        p.setColor(QPalette::Highlight, QColor(0x00, 0x7a, 0xff));
        p.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
        p.setColor(QPalette::Mid, QColor(0xb4, 0xb4, 0xb4));
        p.setColor(QPalette::Light, QColor(0xff, 0xff, 0xff));
        p.setColor(QPalette::Midlight, QColor(0xca, 0xca, 0xca));
        p.setColor(QPalette::Dark, QColor(0x9a, 0x9a, 0x9a));
        p.setColor(QPalette::Shadow, QColor(0, 0, 0));
        p.setColor(QPalette::Link, QColor(0x00, 0x68, 0xda));
    }
    return p;
}
