/*
 * The controller that QML reaches. Its constructor builds the settings, queue model, compression
 * engine, sort model, folder watcher and estimator, wires them to one metadata store, and starts
 * pruning that store on the global thread pool. setup() or publish() hands these objects and the
 * three image providers to a QML engine, and until then the destructor deletes the providers
 * itself. Files opened by the desktop arrive as FileOpen events through an event filter on the
 * application object; these and the command-line paths are gathered for 100 ms and passed to
 * addFiles as one list. The destructor invalidates running tasks, waits for them, and only then
 * shuts the engine and model down.
 */
#include "app/ApplicationViewer.h"

#include "app/BuildConfig.h"
#include "app/FileNames.h"
#include "app/Logging.h"
#include "app/PreviewProvider.h"
#include "app/QueueEstimator.h"
#include "app/QuickDirImageProvider.h"
#include "app/ThumbImageProvider.h"
#include "codecs/ImageCodecs.h"
#include "engine/FolderWatcher.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesSortFilterModel.h"
#include "platform/FileManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <utility>

namespace {

// How long after the first queued open later opens may still join the same addFiles call.
constexpr int kOpenBatchMs = 100;
// QSettings keys for the watch folder's path and on/off state; restoreWatchFolder reads them at
// start and its handlers write them on each change.
const char kWatchPathKey[] = "watchFolder/path";
const char kWatchEnabledKey[] = "watchFolder/enabled";

QString siteRoot()
{
    // The common base of the link properties below; the domain comes from the build configuration.
    return QStringLiteral("https://") + buildconfig::organizationDomain();
}

// A warning that closes itself away; its text is a stranger's in part (SQLite's, a file name),
// so never rich text.
void showPlainWarning(const QString &text)
{
    // The box has no parent and is shown modeless, and WA_DeleteOnClose frees it when closed, so
    // the function returns at once and keeps no pointer.
    auto *box = new QMessageBox(QMessageBox::Warning, QCoreApplication::applicationName(), text);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

} // namespace

ApplicationViewer::ApplicationViewer(QObject *parent)
    : QObject(parent)
    , m_settings(new Settings(this))
    , m_imagesModel(new ImagesModel(this))
    , m_engine(new CompressionEngine(this))
    , m_fileIconsProvider(new QuickDirImageProvider)
    , m_thumbProvider(new ThumbImageProvider)
    , m_previewProvider(new PreviewProvider)
    , m_sortModel(new ImagesSortFilterModel(this))
    , m_background(std::make_shared<BackgroundState>())
{
    // Restored before the engine takes the compression, resize and output settings below, so the
    // engine starts with the stored values.
    m_settings->restore();

    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize();
    // With no primary screen, or an available area with a zero side, the screen size properties
    // report 1280 x 800.
    m_screenSize = (available.width() > 0 && available.height() > 0) ? available : QSize(1280, 800);

    m_folderWatcher = new FolderWatcher(this);
    // One thread runs previews one at a time, in request order; the kept preview source in
    // BackgroundState is used by the preview pool only, so no two previews touch it together.
    m_previewPool.setMaxThreadCount(1);

    // Model, engine and watcher all work on the same ImagesModel; the sort model is only a view of
    // it.
    m_sortModel->setSourceModel(m_imagesModel);
    m_engine->setModel(m_imagesModel);
    m_folderWatcher->setModel(m_imagesModel);
    m_folderWatcher->setEngine(m_engine);
    m_engine->setSettings(m_settings->compression(), m_settings->resize(), m_settings->output());
    m_imagesModel->setMetadataStore(&m_metadataStore);
    m_engine->setMetadataStore(&m_metadataStore);
    // The estimator shares m_background and the estimate generation counter through shared
    // pointers, so tasks it starts may outlive a request.
    m_estimator = new QueueEstimator(m_imagesModel, m_sortModel, m_engine, m_background, m_estimateGeneration, this);
    connect(m_estimator, &QueueEstimator::ratioReady, this, &ApplicationViewer::estimateRatioReady);
    connect(m_engine, &CompressionEngine::runningChanged, this, [this] {
        qCDebug(lcApp) << (m_engine->isRunning() ? "Compression started" : "Compression finished");
    });

    connect(m_imagesModel, &ImagesModel::cleared, this, [this] {
        // Raising the counter puts any scan begun before the clear into a past generation.
        ++m_addFilesGeneration;
        // The scan of the old generation never completes, so nobody else would reset this.
        setAddingFiles(false);
    });

    // Pruning a large store and its vacuum take long: off the main thread, so that start-up
    // reaches the event loop and answers other instances meanwhile.
    // The store checks its file first: one it had to replace is reported once, on the main thread.
    m_pruneFuture = QtConcurrent::run(QThreadPool::globalInstance(), [this] {
        // Runs on a pool thread and uses this and m_metadataStore; the destructor waits on
        // m_pruneFuture before the members are destroyed.
        m_metadataStore.evict(180, 500);
        // The reason and path are copied into the lambda; with this as context, Qt drops the
        // queued call if this is deleted before the event loop runs it.
        if (const auto replaced = m_metadataStore.takeReplacement())
            QMetaObject::invokeMethod(this, [this, r = *replaced] { reportReplacedStore(r.reason, r.movedTo); },
                                      Qt::QueuedConnection);
    });

    // The engine checked its cache file as it loaded it: one it had to move aside is reported
    // once, from the event loop, as the store's is.
    if (const auto replaced = m_engine->takeCacheReplacement())
        QMetaObject::invokeMethod(this, [this, r = *replaced] { reportReplacedCache(r.reason, r.movedTo); },
                                  Qt::QueuedConnection);

    // After the watcher has its model and engine, so a watch restored as enabled starts with both.
    restoreWatchFolder();

    createUpdateServices();

    // QFileOpenEvent is delivered to the application object, which is why the filter goes there
    // and not on a window.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

ApplicationViewer::~ApplicationViewer()
{
    if (m_folderWatcher) {
        // Disconnected first, so that switching it off writes no setting.
        disconnect(m_folderWatcher, nullptr, this, nullptr);
        m_folderWatcher->setEnabled(false);
    }
    // Raised before any wait, so previews and scans still running see they are stale and end
    // without delivering results.
    ++m_background->previewGeneration;
    ++m_addFilesGeneration;
    // Waits for the running preview, if any, to end.
    m_previewPool.waitForDone();
    m_estimator->stop();
    {
        // A task that holds closeMutex while posting finishes first; any task after this sees
        // closing and posts nothing.
        QMutexLocker lock(&m_background->closeMutex);
        m_background->closing = true;
    }
    // The scan and prune tasks must end before the engine, the model and m_metadataStore go.
    m_scanFuture.waitForFinished();
    m_pruneFuture.waitForFinished();
    m_engine->shutdown();
    m_imagesModel->shutdown();

    // Providers that never reached a QML engine are still ours.
    if (!m_providersPublished) {
        delete m_fileIconsProvider;
        delete m_thumbProvider;
        delete m_previewProvider;
    }
}

void ApplicationViewer::reportReplacedStore(const QString &reason, const QString &movedTo)
{
    // An empty movedTo means the unusable file could not be moved aside, so the message says
    // backups are off.
    const QString text = movedTo.isEmpty()
        ? tr("The metadata backup cannot be used (%1) and could not be moved aside: metadata is not backed up.")
              .arg(reason)
        : tr("The metadata backup could not be used (%1). It was moved to \"%2\", and backups go to a new one.")
              .arg(reason, QDir::toNativeSeparators(movedTo));
    showPlainWarning(text);
}

void ApplicationViewer::reportReplacedCache(const QString &reason, const QString &movedTo)
{
    const QString text = movedTo.isEmpty()
        ? tr("The compression cache cannot be used (%1) and could not be moved aside.").arg(reason)
        : tr("The compression cache could not be used (%1). It was moved to \"%2\", and a new one is started.")
              .arg(reason, QDir::toNativeSeparators(movedTo));
    showPlainWarning(text);
}

void ApplicationViewer::reportUndecodableNames(const QList<QByteArray> &paths)
{
    // An empty list logs nothing and shows no box.
    if (paths.isEmpty())
        return;
    filenames::warnUndecodable(paths);
    showPlainWarning(filenames::undecodableNotice(paths));
}

void ApplicationViewer::restoreWatchFolder()
{
    QSettings settings;
    const QString path = settings.value(QLatin1String(kWatchPathKey), QString()).toString();
    const bool enabled = settings.value(QLatin1String(kWatchEnabledKey), false).toBool();
    // The path is set even when the folder no longer exists, but watching is switched on only if
    // it is still a directory.
    if (!path.isEmpty()) {
        m_folderWatcher->setWatchPath(path);
        if (enabled && QFileInfo(path).isDir())
            m_folderWatcher->setEnabled(true);
    }
    // Connected only now, so that restoring writes nothing back.
    connect(m_folderWatcher, &FolderWatcher::watchPathChanged, this, [this] {
        QSettings().setValue(QLatin1String(kWatchPathKey), m_folderWatcher->watchPath());
    });
    connect(m_folderWatcher, &FolderWatcher::enabledChanged, this, [this] {
        QSettings().setValue(QLatin1String(kWatchEnabledKey), m_folderWatcher->isEnabled());
    });
}

void ApplicationViewer::setup(QQmlApplicationEngine *engine)
{
    // Registration comes first; keeping the engine is what lets activateMainWindow act.
    publish(engine);
    m_qmlEngine = engine;
}

void ApplicationViewer::publish(QQmlEngine *engine)
{
    qmlRegisterUncreatableType<ImageSettings>("com.quorvia.imagecompressor", 1, 0, "ImageSettings",
                                              QStringLiteral("Cannot create ImageSettings from QML"));
    QQmlContext *context = engine->rootContext();
    context->setContextProperty(QStringLiteral("backend"), this);
    context->setContextProperty(QStringLiteral("settings"), m_settings);
    context->setContextProperty(QStringLiteral("imagesModel"), m_imagesModel);
    context->setContextProperty(QStringLiteral("sortModel"), m_sortModel);
    context->setContextProperty(QStringLiteral("compressionEngine"), m_engine);
    // The engine takes ownership of each provider it is given, hence the flag below that stops the
    // destructor from deleting them.
    engine->addImageProvider(QStringLiteral("fileIcons"), m_fileIconsProvider);
    engine->addImageProvider(QStringLiteral("thumb"), m_thumbProvider);
    engine->addImageProvider(QStringLiteral("preview"), m_previewProvider);
    context->setContextProperty(QStringLiteral("folderWatcher"), m_folderWatcher);
    m_providersPublished = true;
}

void ApplicationViewer::activateMainWindow()
{
    // Does nothing before setup() or before the QML root object exists; only the first root object
    // is treated as the main window, and only if it is a QWindow.
    if (!m_qmlEngine || m_qmlEngine->rootObjects().isEmpty())
        return;
    auto *window = qobject_cast<QWindow *>(m_qmlEngine->rootObjects().first());
    if (!window)
        return;
    // show() keeps a minimized window minimized: the state is taken off first, keeping a
    // maximized or full-screen state underneath.
    if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    // show() only for a hidden or minimized window; raise and activation happen in every case.
    if (window->visibility() == QWindow::Hidden || window->visibility() == QWindow::Minimized)
        window->show();
    window->raise();
    window->requestActivate();
}

bool ApplicationViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        queueOpenedUrl(static_cast<QFileOpenEvent *>(event)->url());
        // Returning true consumes the event; every other event goes to the default handling.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ApplicationViewer::openStartupFiles(const QStringList &absolutePaths)
{
    for (const QString &path : absolutePaths)
        queueOpenedUrl(QUrl::fromLocalFile(path));
}

void ApplicationViewer::queueOpenedUrl(const QUrl &url)
{
    // Invalid and non-local URLs are dropped without a message.
    if (!url.isValid() || !url.isLocalFile())
        return;
    // Only the URL that finds the list empty starts the timer. Example: opens at 0, 30 and 90 ms
    // give one addFiles of three at 100 ms; an open at 150 ms starts a new batch.
    const bool first = m_pendingOpenUrls.isEmpty();
    m_pendingOpenUrls.append(url);
    // Everything opened within 100 ms of the first file forms one call.
    if (first)
        QTimer::singleShot(kOpenBatchMs, Qt::PreciseTimer, this, &ApplicationViewer::flushOpenedUrls);
}

void ApplicationViewer::flushOpenedUrls()
{
    // The list is emptied before addFiles runs, so a URL queued meanwhile starts a new batch and
    // is not lost.
    addFiles(std::exchange(m_pendingOpenUrls, {}));
}

// ---- Properties ------------------------------------------------------------------------------

QString ApplicationViewer::applicationName() const { return QCoreApplication::applicationName(); }
QString ApplicationViewer::applicationVersion() const { return QCoreApplication::applicationVersion(); }
QString ApplicationViewer::aboutYears() const { return QStringLiteral("2026"); }
QString ApplicationViewer::organizationName() const { return QCoreApplication::organizationName(); }
QString ApplicationViewer::organizationDomain() const { return buildconfig::organizationDomain(); }

QString ApplicationViewer::imageNameFilter() const
{
    // Suffixes png and jpg give "*.png *.jpg", the space-separated form a file dialog filter
    // takes.
    QStringList patterns;
    for (const QString &suffix : ImageCodecs::supportedReadFormats())
        patterns.append(QStringLiteral("*.") + suffix);
    return patterns.join(QLatin1Char(' '));
}

QString ApplicationViewer::homeUrl() const
{
    return siteRoot() + QStringLiteral("/?qv_product=tindrel&qv_version=1.0&qv_source=app-statusbar");
}

QString ApplicationViewer::redditUrl() const
{
    return siteRoot() + QStringLiteral("/reddit/?qv_product=tindrel&qv_version=1.0&qv_source=app");
}

QString ApplicationViewer::facebookUrl() const
{
    return siteRoot() + QStringLiteral("/facebook/?qv_product=tindrel&qv_version=1.0&qv_source=app");
}

QString ApplicationViewer::twitterUrl() const
{
    return siteRoot() + QStringLiteral("/twitter/?qv_product=tindrel&qv_version=1.0&qv_source=app");
}

void ApplicationViewer::setAddingFiles(bool adding)
{
    if (m_addingFiles == adding)
        return;
    m_addingFiles = adding;
    emit addingFilesChanged();
}

// ---- Small invokables ------------------------------------------------------------------------

QString ApplicationViewer::selectFolder(QString start)
{
    return QFileDialog::getExistingDirectory(nullptr, QString(), start, QFileDialog::ShowDirsOnly);
}

void ApplicationViewer::locateFile(QString filePath)
{
    platform::revealInFileManager(filePath);
}

QVariantMap ApplicationViewer::imageInfo(QUrl url)
{
    return ImageCodecs::readImageInfo(url.toLocalFile());
}

QString ApplicationViewer::thumbUrl(QVariant src, QString bust)
{
    QString path;
    // A local file URL yields its path, any other URL its full text; non-URL variants go through
    // toString.
    if (src.metaType() == QMetaType::fromType<QUrl>()) {
        const QUrl url = src.toUrl();
        path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    } else {
        path = src.toString();
    }
    // No source, no URL: an empty string is returned.
    if (path.isEmpty())
        return QString();
    // UTF-8, which is what the provider decodes: file names beyond Latin-1 keep their thumbnails.
    QString result = QStringLiteral("image://thumb/") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    // A different bust value gives a different URL, so the image is requested again rather than
    // reused by URL.
    if (!bust.isEmpty())
        result += QStringLiteral("?v=") + bust;
    return result;
}

QString ApplicationViewer::thumbUrl(QVariant src)
{
    return thumbUrl(src, QString());
}

QVariantList ApplicationViewer::loadPresets()
{
    // A missing resource or a document that is not a JSON array gives an empty list.
    QFile file(QStringLiteral(":/presets.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isArray())
        return {};
    return document.array().toVariantList();
}

QString ApplicationViewer::formatDataSize(qlonglong bytes)
{
    const QLocale locale;
    // QLocale keeps a unit up to 1,023.9 of it; a figure that would read 1,000 or more is shown as
    // 1.0 of the next unit, which it is at one decimal.
    if (bytes >= 1000) {
        // power is the number of 1024 steps in bytes: the index of its highest set bit divided by
        // 10. Example: 1,048,000 has highest bit 19, so power 1 and scaled 1,023.44; 10,234 is at
        // least 10,000, so it is shown as 1 MiB (1,048,576) formatted, 1.0 MB.
        const int power = (63 - qCountLeadingZeroBits(quint64(bytes))) / 10;
        const double scaled = double(bytes) / std::pow(1024.0, power);
        const bool thousand = power == 0 ? bytes >= 1000 : std::round(scaled * 10) >= 10000;
        // For power 0, values 1,000 to 1,023 read as 1.0 KB; the power < 6 check keeps the
        // next-unit shift within 64 bits.
        if (thousand && power < 6)
            return locale.formattedDataSize(qint64(1) << (10 * (power + 1)), 1, QLocale::DataSizeTraditionalFormat);
    }
    return locale.formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

bool ApplicationViewer::isFormatWriteSupported(QString format)
{
    // Only HEIC and AVIF writing depends on the codecs present; any other format name is reported
    // as writable.
    if (format.compare(QLatin1String("heic"), Qt::CaseInsensitive) == 0)
        return ImageCodecs::heicWriteSupported();
    if (format.compare(QLatin1String("avif"), Qt::CaseInsensitive) == 0)
        return ImageCodecs::avifWriteSupported();
    return true;
}

bool ApplicationViewer::keepsSourceWhenBigger(QString fileName, bool resized)
{
    // The snapshot is of the engine's current settings, so the answer follows the settings as they
    // stand when QML asks.
    const SettingsSnapshot snapshot = m_engine->captureSettings();
    const QString format = CompressionEngine::determineOutputFormat(fileName, snapshot);
    return CompressionEngine::canFallbackToOriginal(snapshot, format,
                                                    CompressionEngine::isFormatConversion(fileName, format), resized);
}
