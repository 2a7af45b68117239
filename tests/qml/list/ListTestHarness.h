#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QQuickImageProvider>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>

class CompressionEngine;
class ImagesModel;

// "image://thumb/<path>": the file decoded at the requested size, upright. Counts its requests, so
// that tests can tell lazy loading from loading every row.
class ListThumbProvider : public QQuickImageProvider
{
public:
    ListThumbProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
    std::atomic_int requests{0};
};

// "image://preview/before?..." and ".../after?...": the last pair set by the test controller.
class ListPreviewProvider : public QQuickImageProvider
{
public:
    ListPreviewProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
    void setPair(const QImage &before, const QImage &after);

private:
    QMutex m_mutex;
    QImage m_before;
    QImage m_after;
};

// "image://svgimage/<name>/<colour>": the SVG document beside the interface documents with its
// placeholder colour painted in the inverse of the given colour.
class ListSvgProvider : public QQuickImageProvider
{
public:
    explicit ListSvgProvider(const QString &dir) : QQuickImageProvider(QQuickImageProvider::Image), m_dir(dir) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    QString m_dir;
};

// The controller's interface as the list, the preview and the status bar call it. The output
// rules come from the real engine; preview and estimate requests are recorded, and the tests
// answer them through the signals, as the controller's workers would.
class ListTestBackend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int primaryScreenWidth READ primaryScreenWidth CONSTANT)
    Q_PROPERTY(int primaryScreenHeight READ primaryScreenHeight CONSTANT)
    Q_PROPERTY(QString homeUrl READ homeUrl CONSTANT)
    Q_PROPERTY(QString redditUrl READ redditUrl CONSTANT)
    Q_PROPERTY(QString facebookUrl READ facebookUrl CONSTANT)
    Q_PROPERTY(QString twitterUrl READ twitterUrl CONSTANT)
    Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)

public:
    ListTestBackend(CompressionEngine *engine, ListPreviewProvider *preview, QObject *parent = nullptr)
        : QObject(parent), m_engine(engine), m_preview(preview) {}

    int primaryScreenWidth() const { return 1600; }
    int primaryScreenHeight() const { return 1000; }
    QString homeUrl() const { return QStringLiteral("https://example.invalid/"); }
    QString redditUrl() const { return QStringLiteral("https://example.invalid/reddit/"); }
    QString facebookUrl() const { return QStringLiteral("https://example.invalid/facebook/"); }
    QString twitterUrl() const { return QStringLiteral("https://example.invalid/twitter/"); }
    QVariantList calls() const { return m_calls; }

    Q_INVOKABLE QString thumbUrl(QVariant src, QString bust);
    Q_INVOKABLE QString thumbUrl(QVariant src) { return thumbUrl(src, QString()); }
    Q_INVOKABLE QString formatDataSize(qlonglong bytes);
    Q_INVOKABLE bool keepsSourceWhenBigger(QString fileName, bool resized);
    Q_INVOKABLE void updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                   qlonglong targetFileSize, int targetPercent, int optimizationLevel);
    Q_INVOKABLE void cancelPreview() { record(QStringLiteral("cancelPreview"), {}); }
    Q_INVOKABLE void releasePreviewSource() { record(QStringLiteral("releasePreviewSource"), {}); }
    Q_INVOKABLE void computeEstimateRatio(QString format, int compressionMode, int quality,
                                          qlonglong targetFileSize, int targetPercent, int optimizationLevel);
    Q_INVOKABLE void setVisibleRows(int first, int count) { record(QStringLiteral("setVisibleRows"), {first, count}); }
    Q_INVOKABLE void locateFile(QString filePath) { record(QStringLiteral("locateFile"), {filePath}); }
    Q_INVOKABLE void openUrl(QString url) { record(QStringLiteral("openUrl"), {url}); }

    // Test side: the recorded calls by name, and answers.
    Q_INVOKABLE void clearCalls();
    Q_INVOKABLE int callCount(const QString &name) const;
    Q_INVOKABLE QVariantList lastArgs(const QString &name) const;
    // Makes the pair of the last preview request (the source and its JPEG at the requested
    // quality, at most 800 pixels) and emits previewReady(estimatedSize).
    Q_INVOKABLE void answerPreview(qlonglong estimatedSize);

signals:
    void previewReady(qlonglong estimatedSize);
    void previewFailed();
    void previewSizePending();
    void previewSizeRefined(qlonglong estimatedSize);
    void estimateRatioReady(double ratio);
    void callsChanged();

private:
    void record(const QString &name, const QVariantList &args);

    CompressionEngine *m_engine;
    ListPreviewProvider *m_preview;
    QVariantList m_calls;
};

// Fixtures and item states for the tests.
class ListTestHarness : public QObject
{
    Q_OBJECT

public:
    ListTestHarness(ImagesModel *model, ListThumbProvider *thumbs, QObject *parent = nullptr)
        : QObject(parent), m_model(model), m_thumbs(thumbs) {}
    ~ListTestHarness() override;

    // From now on the desktop's opening of file and web URLs ends in openedUrls().
    void answerUrlOpening();

    // Writes count images of width × height in the format ("jpg" or "png") into a temporary
    // folder and returns their file URLs. Sizes differ from file to file.
    Q_INVOKABLE QVariantList makeImages(int count, int width, int height, const QString &format,
                                        const QString &prefix = QStringLiteral("img"));
    // A file named like a JPEG that holds no image; its URL.
    Q_INVOKABLE QUrl makeBroken(const QString &name);
    // The first half of a JPEG of 320 × 240 pixels; its URL.
    Q_INVOKABLE QUrl makeTruncatedJpeg(const QString &name);
    // Queues the URLs like the controller does and loads their information in the background.
    Q_INVOKABLE void addImages(const QVariantList &urls);
    Q_INVOKABLE void clearQueue();
    // Sets a queued item's result as the engine would.
    Q_INVOKABLE void setResult(int row, int status, qlonglong compressedSize, const QString &outputPath,
                               const QString &error);
    Q_INVOKABLE void setImageInfo(int row, const QVariantMap &info);
    // The size a target mode aimed at, as the engine sets it with a result.
    Q_INVOKABLE void setTargetSize(int row, qlonglong targetSize);
    // A row's own size estimate, as the controller sets it when it has measured the file.
    Q_INVOKABLE void setEstimatedSize(int row, qlonglong size);
    // A row's whole estimate: its size, the size its target mode aims at, the error foreseen.
    Q_INVOKABLE void setEstimate(int row, qlonglong size, qlonglong targetSize, const QString &expectedError);
    // Thumbnails asked of the counting provider; -1 with the controller's own provider.
    Q_INVOKABLE int thumbRequests() const { return m_thumbs ? m_thumbs->requests.load() : -1; }
    Q_INVOKABLE QString tempPath() const { return m_dir.path(); }
    // From the next batch on, every encoding the engine starts is held on its encoding thread
    // until releaseEncoding(), as an encoder that cannot stop would hold it.
    Q_INVOKABLE void holdEncoding();
    Q_INVOKABLE void releaseEncoding();
    // An encoding is being held.
    Q_INVOKABLE bool encodingHeld() const;
    void setEngine(CompressionEngine *engine);
    // Whether "backend" is the real controller.
    Q_INVOKABLE bool realController() const { return m_realController; }
    void setRealController(bool real) { m_realController = real; }

    // The URLs the desktop was asked to open (web links, folders of located files); the
    // harness answers for the desktop, so nothing is started.
    Q_INVOKABLE QStringList openedUrls() const { return m_opened; }
    // The X screen as a PNG in $TINDREL_SHOTS_DIR (ImageMagick's import); false without either.
    Q_INVOKABLE bool screenshot(const QString &name) const;
    Q_INVOKABLE void clearOpenedUrls() { m_opened.clear(); }

public slots:
    void openUrl(const QUrl &url) { m_opened.append(url.toString()); }

private:
    struct Hold
    {
        std::atomic_bool released{false};
        std::atomic_int holding{0};
    };

    ImagesModel *m_model;
    ListThumbProvider *m_thumbs;
    // The engine may be destroyed before the harness (both belong to the QML engine).
    QPointer<CompressionEngine> m_engine;
    std::shared_ptr<Hold> m_hold;
    QTemporaryDir m_dir;
    int m_serial = 0;
    bool m_realController = false;
    bool m_answersUrls = false;
    QStringList m_opened;
};
