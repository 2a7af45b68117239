#pragma once

#include "codecs/MetadataStore.h"
#include "engine/CompressionEngine.h"
#include "engine/ImagesModel.h"
#include "engine/Settings.h"

#include <QFuture>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>

class AppTracker;
class FolderWatcher;
class ImagesSortFilterModel;
class PreviewProvider;
class QQmlApplicationEngine;
class QQmlEngine;
class QTranslator;
class QueueEstimator;
class QuickDirImageProvider;
class ThumbImageProvider;
class TranslationMemory;
class Updater;

// The one object through which the interface reaches the rest of the program. It owns the
// long-lived objects (settings, queue, engine, sort model, watch folder, metadata store, image
// providers, update scheduler, usage tracker), wires them at construction and publishes them to
// QML in setup().
// Main thread only; background tasks reach it through queued calls guarded by a QPointer and
// by the generation counters below.
class ApplicationViewer : public QObject
{
    Q_OBJECT

    Q_PROPERTY(ImagesModel *imagesModel READ imagesModel CONSTANT)
    Q_PROPERTY(Settings *settings READ settings CONSTANT)
    Q_PROPERTY(CompressionEngine *engine READ engine CONSTANT)
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
    Q_PROPERTY(QString applicationVersion READ applicationVersion CONSTANT)
    Q_PROPERTY(QString aboutYears READ aboutYears CONSTANT)
    Q_PROPERTY(QString organizationName READ organizationName CONSTANT)
    Q_PROPERTY(QString organizationDomain READ organizationDomain CONSTANT)
    Q_PROPERTY(QString imageNameFilter READ imageNameFilter CONSTANT)
    Q_PROPERTY(int primaryScreenWidth READ primaryScreenWidth CONSTANT)
    Q_PROPERTY(int primaryScreenHeight READ primaryScreenHeight CONSTANT)
    Q_PROPERTY(QString homeUrl READ homeUrl CONSTANT)
    Q_PROPERTY(QString redditUrl READ redditUrl CONSTANT)
    Q_PROPERTY(QString facebookUrl READ facebookUrl CONSTANT)
    Q_PROPERTY(QString twitterUrl READ twitterUrl CONSTANT)
    Q_PROPERTY(QStringList languageList READ languageList CONSTANT)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(bool addingFiles READ addingFiles NOTIFY addingFilesChanged)

public:
    // State shared with the preview and estimate tasks, which may outlive a request (and the
    // controller): held through a shared pointer by both sides.
    struct BackgroundState
    {
        std::atomic_int previewGeneration{0};
        QMutex closeMutex;
        bool closing = false; // guarded by closeMutex; tasks post nothing once it is set
        QMutex cacheMutex;    // guards the four cache fields below
        QString pngCacheKey;
        QByteArray pngCacheBytes;
        bool pngCacheIsPerceptual = false;
        QHash<int, qint64> refinedSizes;
        // The preview's decoded source, kept while the same file is previewed, so that a
        // settings change does not decode it again. Preview pool only.
        QString sourceKey;     // path, size and modification time; empty when nothing is kept
        QImage sourcePicture;  // upright, fitted into the preview square
        QSize sourceSize;      // upright size of the full picture
        QImage sourceFull;     // upright, full size; decoded when a size figure first needs it
        QString workingKey;    // the resize that made `working`
        QImage working;        // sourceFull after the resize
        QImage workingSample;  // what the size figure of `working` is measured on
        bool workingFlat = false; // `working` is a flat graphic (PreviewEncoding::mostlyFlat)
    };

    explicit ApplicationViewer(QObject *parent = nullptr);
    ~ApplicationViewer() override;

    // Registers the types, context properties and image providers with the engine and keeps it
    // for activateMainWindow() and retranslation.
    void setup(QQmlApplicationEngine *engine);
    // The registrations of setup() alone, on any engine (Qt Quick Test has no application engine).
    // The image providers pass to that engine.
    void publish(QQmlEngine *engine);
    // Shows, raises and activates the main window; nothing before setup().
    void activateMainWindow();
    // Finds the shipped languages and applies the stored choice. Called once at start.
    void initTranslations();
    // Records the start of the program with the usage tracker.
    void trackStart();
    // After the event loop, before the QML engine goes: stops the preview and raises `closing`.
    void shutdownPreview();
    // Any thread, also after the application object is gone.
    static bool estimatesRunning();

    // Queues the files and folders named on the first instance's own command line (already
    // filtered to existing absolute paths) the way files opened by the desktop are queued.
    void openStartupFiles(const QStringList &absolutePaths);
    // Main thread: warns of the paths that were not added because their names are not valid UTF-8,
    // and tells the user in a message box. Nothing for none.
    void reportUndecodableNames(const QList<QByteArray> &paths);

    // Queues the files of one message from another instance. Messages follow each other faster
    // than their scans end (a large hand-over comes in several): each call adds again the files
    // of earlier hand-overs whose scan has not ended, so the newer call drops none of them (the
    // queue skips those already in it).
    void addHandedOverFiles(const QList<QUrl> &urls);

    // Property readers
    ImagesModel *imagesModel() const { return m_imagesModel; }
    Settings *settings() const { return m_settings; }
    CompressionEngine *engine() const { return m_engine; }
    QString applicationName() const;
    QString applicationVersion() const;
    QString aboutYears() const;
    QString organizationName() const;
    QString organizationDomain() const;
    QString imageNameFilter() const;
    int primaryScreenWidth() const { return m_screenSize.width(); }
    int primaryScreenHeight() const { return m_screenSize.height(); }
    QString homeUrl() const;
    QString redditUrl() const;
    QString facebookUrl() const;
    QString twitterUrl() const;
    QStringList languageList() const { return m_languageList; }
    QString language() const { return m_language; }
    void setLanguage(const QString &code);
    bool addingFiles() const { return m_addingFiles; }

    // Objects the start-up code and tests reach.
    ImagesSortFilterModel *sortModel() const { return m_sortModel; }
    FolderWatcher *folderWatcher() const { return m_folderWatcher; }
    PreviewProvider *previewProvider() const { return m_previewProvider; }
    MetadataStore *metadataStore() { return &m_metadataStore; }
    Updater *updater() const { return m_updater; }
    AppTracker *tracker() const { return m_tracker; }
    QueueEstimator *queueEstimator() const { return m_estimator; }
    // No usage identifier was stored before this start.
    bool isFirstRun() const { return m_firstRun; }

    // The folder the application's translation files are read from, and Qt's.
    static QString qmDir();
    static QString qtQmDir();
    // Test hook: reads translations from `dir` instead of the build's Resources folder.
    static void setQmDirOverride(const QString &dir);

    // Invokable methods, in meta-object order.
    Q_INVOKABLE void addFiles(QList<QUrl> urls);
    Q_INVOKABLE QString selectFolder(QString start);
    Q_INVOKABLE void locateFile(QString filePath);
    Q_INVOKABLE QVariantMap imageInfo(QUrl url);
    Q_INVOKABLE void updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                   qlonglong targetFileSize, int targetPercent, int optimizationLevel);
    Q_INVOKABLE void updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                   qlonglong targetFileSize, int targetPercent);
    Q_INVOKABLE void updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                   qlonglong targetFileSize);
    Q_INVOKABLE void updatePreview(QUrl source, int quality, QString format, int compressionMode);
    Q_INVOKABLE void updatePreview(QUrl source, int quality, QString format);
    Q_INVOKABLE void cancelPreview();
    Q_INVOKABLE QString thumbUrl(QVariant src, QString bust);
    Q_INVOKABLE QString thumbUrl(QVariant src);
    Q_INVOKABLE QVariantList loadPresets();
    Q_INVOKABLE void openUrl(QString url);
    Q_INVOKABLE QString formatDataSize(qlonglong bytes);
    Q_INVOKABLE QString languageDisplayName(QString code);
    Q_INVOKABLE void computeEstimateRatio(QString format, int compressionMode, int quality,
                                          qlonglong targetFileSize, int targetPercent, int optimizationLevel);
    Q_INVOKABLE void computeEstimateRatio(QString format, int compressionMode, int quality,
                                          qlonglong targetFileSize, int targetPercent);
    // No row's preview is wanted (none or several selected, a Done row): the decoded source the
    // preview keeps for the selected row, and the cached PNG encoding, are let go.
    Q_INVOKABLE void releasePreviewSource();
    // Rows first .. first + count - 1 of the sorted view are on screen: their size estimates
    // are measured first.
    Q_INVOKABLE void setVisibleRows(int first, int count);
    Q_INVOKABLE bool isFormatWriteSupported(QString format);
    Q_INVOKABLE bool keepsSourceWhenBigger(QString fileName, bool resized);
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void quitApp();

signals:
    void previewReady(qlonglong estimatedSize);
    void previewFailed();
    // Comes just before a previewReady whose size is a first one: previewSizeRefined follows.
    void previewSizePending();
    void previewSizeRefined(qlonglong estimatedSize);
    void estimateRatioReady(double ratio);
    void languageChanged();
    void addingFilesChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createUpdateServices();
    void quitForce();
    void changeLanguage();
    QString detectLanguage() const;
    void queueOpenedUrl(const QUrl &url);
    void flushOpenedUrls();
    void restoreWatchFolder();
    // Main thread: tells the user once that the metadata store's file was unusable.
    void reportReplacedStore(const QString &reason, const QString &movedTo);
    // The same for the engine's compression cache.
    void reportReplacedCache(const QString &reason, const QString &movedTo);
    void setAddingFiles(bool adding);

    QSize m_screenSize{-1, -1};
    std::shared_ptr<std::atomic_int> m_estimateGeneration = std::make_shared<std::atomic_int>(0);
    std::atomic_int m_addFilesGeneration{0};
    QFuture<void> m_scanFuture;
    QFuture<void> m_pruneFuture;
    QList<QUrl> m_pendingOpenUrls;
    QList<QUrl> m_handedOverUrls;
    bool m_addingFiles = false;
    Settings *m_settings = nullptr;
    ImagesModel *m_imagesModel = nullptr;
    CompressionEngine *m_engine = nullptr;
    QuickDirImageProvider *m_fileIconsProvider = nullptr;
    ThumbImageProvider *m_thumbProvider = nullptr;
    PreviewProvider *m_previewProvider = nullptr;
    ImagesSortFilterModel *m_sortModel = nullptr;
    QueueEstimator *m_estimator = nullptr;
    FolderWatcher *m_folderWatcher = nullptr;
    QThreadPool m_previewPool;
    std::shared_ptr<BackgroundState> m_background;
    QTranslator *m_appTranslator = nullptr;
    QTranslator *m_qtTranslator = nullptr;
    // Qt Quick's own texts (the standard dialogs), beside Qt's base texts.
    QTranslator *m_qtQuickTranslator = nullptr;
    // Remembers the translated sources, so that stored errors follow a change of language.
    TranslationMemory *m_translationMemory = nullptr;
    QQmlApplicationEngine *m_qmlEngine = nullptr;
    MetadataStore m_metadataStore;
    Updater *m_updater = nullptr;
    AppTracker *m_tracker = nullptr;
    bool m_firstRun = false;
    bool m_tracking = false; // the tracker has its identifiers and sends events
    bool m_quitting = false;
    bool m_quitForced = false;
    QStringList m_languageList;
    QString m_language;
    bool m_providersPublished = false; // the QML engine owns the three providers from then on
};
