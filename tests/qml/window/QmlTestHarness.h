#pragma once

#include <QMutex>
#include <QPalette>
#include <QObject>
#include "app/SvgImageProvider.h"

#include <QStringList>
#include <QUrl>
#include <QVariantList>

class QQuickWindow;
class QTemporaryDir;
class AppPalette;
class ImagesModel;

// Stands in for the controller ("backend") with the properties and invokables the documents use;
// every invokable call is recorded as {name, args} in `calls`.
class TestBackend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
    Q_PROPERTY(QString applicationVersion READ applicationVersion CONSTANT)
    Q_PROPERTY(QString organizationName READ organizationName CONSTANT)
    Q_PROPERTY(QString organizationDomain READ organizationDomain CONSTANT)
    Q_PROPERTY(QString aboutYears READ aboutYears CONSTANT)
    Q_PROPERTY(QString imageNameFilter READ imageNameFilter CONSTANT)
    Q_PROPERTY(int primaryScreenWidth READ primaryScreenWidth CONSTANT)
    Q_PROPERTY(int primaryScreenHeight READ primaryScreenHeight CONSTANT)
    Q_PROPERTY(QString homeUrl READ homeUrl CONSTANT)
    Q_PROPERTY(QString redditUrl READ redditUrl CONSTANT)
    Q_PROPERTY(QString facebookUrl READ facebookUrl CONSTANT)
    Q_PROPERTY(QString twitterUrl READ twitterUrl CONSTANT)
    Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)
    // Of the settings panel and dialog.
    Q_PROPERTY(QStringList languageList READ languageList CONSTANT)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)

public:
    using QObject::QObject;

    QString applicationName() const { return QStringLiteral("Tindrel"); }
    QString applicationVersion() const { return QStringLiteral("1.0"); }
    QString organizationName() const { return QStringLiteral("Quorvia"); }
    QString organizationDomain() const { return QStringLiteral("quorvia.example"); }
    QString aboutYears() const { return QStringLiteral("2026"); }
    QString imageNameFilter() const;
    int primaryScreenWidth() const { return 1600; }
    int primaryScreenHeight() const { return 1000; }
    QString homeUrl() const { return QStringLiteral("https://quorvia.example/?qv_product=tindrel"); }
    QString redditUrl() const { return QStringLiteral("https://quorvia.example/reddit/?qv_product=tindrel"); }
    QString facebookUrl() const { return QStringLiteral("https://quorvia.example/facebook/?qv_product=tindrel"); }
    QString twitterUrl() const { return QStringLiteral("https://quorvia.example/twitter/?qv_product=tindrel"); }
    QVariantList calls() const { return m_calls; }
    QStringList languageList() const { return {QStringLiteral("en")}; }
    QString language() const { return m_language; }
    void setLanguage(const QString &code);

    Q_INVOKABLE void addFiles(const QList<QUrl> &urls);
    Q_INVOKABLE void openUrl(const QString &url) { record("openUrl", {url}); }
    Q_INVOKABLE void checkForUpdates() { record("checkForUpdates", {}); }
    Q_INVOKABLE void quitApp() { record("quitApp", {}); }
    Q_INVOKABLE QString formatDataSize(qlonglong bytes) const;
    // The list, preview and estimate requests: recorded, answered by nobody.
    Q_INVOKABLE QString thumbUrl(QVariant src, QString bust);
    Q_INVOKABLE QString thumbUrl(QVariant src) { return thumbUrl(src, QString()); }
    Q_INVOKABLE bool keepsSourceWhenBigger(QString fileName, bool resized);
    Q_INVOKABLE void locateFile(QString filePath) { record("locateFile", {filePath}); }
    Q_INVOKABLE void updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                   qlonglong targetFileSize, int targetPercent, int optimizationLevel);
    Q_INVOKABLE void cancelPreview() { record("cancelPreview", {}); }
    Q_INVOKABLE void releasePreviewSource() { record("releasePreviewSource", {}); }
    Q_INVOKABLE void computeEstimateRatio(QString format, int compressionMode, int quality,
                                          qlonglong targetFileSize, int targetPercent, int optimizationLevel);
    Q_INVOKABLE void setVisibleRows(int first, int count) { record("setVisibleRows", {first, count}); }
    // The settings panel and dialog: the presets resource, every format writable, a chooser
    // that is always cancelled, names of language codes.
    Q_INVOKABLE QVariantList loadPresets();
    Q_INVOKABLE bool isFormatWriteSupported(const QString &format) const;
    Q_INVOKABLE QString selectFolder(const QString &start);
    Q_INVOKABLE QString languageDisplayName(const QString &code) const;
    Q_INVOKABLE void clearCalls();

signals:
    void callsChanged();
    void previewReady(qlonglong estimatedSize);
    void previewFailed();
    void previewSizePending();
    void previewSizeRefined(qlonglong estimatedSize);
    void estimateRatioReady(double ratio);
    void languageChanged();

private:
    void record(const QString &name, const QVariantList &args);
    QVariantList m_calls;
    QString m_language;
};

// Stands in for the batch engine: `running` is set by the tests, compress calls are recorded.
class TestEngine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool running MEMBER m_running NOTIFY runningChanged)
    Q_PROPERTY(bool cancelling READ isCancelling NOTIFY cancellingChanged)
    Q_PROPERTY(QVariantList calls MEMBER m_calls NOTIFY callsChanged)
    // The batch figures the status bar shows: an idle engine that has run nothing.
    Q_PROPERTY(int processedCount READ zero NOTIFY progressChanged)
    Q_PROPERTY(qlonglong totalOriginalSize READ zeroBytes NOTIFY progressChanged)
    Q_PROPERTY(qlonglong totalCompressedSize READ zeroBytes NOTIFY progressChanged)
    Q_PROPERTY(double totalSavingsPercent READ zeroPercent NOTIFY progressChanged)
    Q_PROPERTY(int batchTotal READ zero NOTIFY progressChanged)
    Q_PROPERTY(int succeededCount READ zero NOTIFY progressChanged)
    Q_PROPERTY(int failedCount READ zero NOTIFY progressChanged)
    Q_PROPERTY(int etaSeconds READ minusOne NOTIFY etaChanged)
    Q_PROPERTY(double bestSavedPercent READ zeroPercent NOTIFY progressChanged)
    Q_PROPERTY(qlonglong lifetimeSavedBytes READ zeroBytes NOTIFY progressChanged)

public:
    using QObject::QObject;
    Q_INVOKABLE void compressAll();
    Q_INVOKABLE void compressIndices(const QList<int> &indices);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void clearCalls();

    bool isCancelling() const { return false; }
    int zero() const { return 0; }
    int minusOne() const { return -1; }
    qlonglong zeroBytes() const { return 0; }
    double zeroPercent() const { return 0.0; }

signals:
    void runningChanged();
    void cancellingChanged();
    void callsChanged();
    void progressChanged();
    void etaChanged();

private:
    bool m_running = false;
    QVariantList m_calls;
};

// The real "svgimage" provider, recording every id it is asked for.
class RecordingSvgProvider : public SvgImageProvider
{
public:
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
    QStringList requests() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QStringList m_requests;
};

// Reached from the tests as "harness": settings store, queue fixtures, drag and drop, pictures.
class QmlTestHarness : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList svgRequests READ svgRequests)

public:
    QmlTestHarness(ImagesModel *model, RecordingSvgProvider *svg, AppPalette *palette,
                   QObject *parent = nullptr);

    QStringList svgRequests() const { return m_svg->requests(); }
    Q_INVOKABLE void clearSvgRequests() { m_svg->clear(); }

    // The application's settings store, as a fresh QSettings reads it.
    Q_INVOKABLE QVariant settingValue(const QString &key) const;
    Q_INVOKABLE void setSettingValue(const QString &key, const QVariant &value);
    Q_INVOKABLE void clearSettings();

    // Writes `count` small images into a temporary folder and queues them; returns their URLs.
    Q_INVOKABLE QVariantList queueImages(int count, int width = 64, int height = 48);
    Q_INVOKABLE QString tempPath(const QString &name) const;
    Q_INVOKABLE QString writeFile(const QString &name, const QByteArray &bytes) const;
    Q_INVOKABLE QString writeImage(const QString &name, int width, int height, const QString &tint) const;

    // Recomputes the palette map from a light or a dark palette, as a theme change would.
    Q_INVOKABLE void setDarkPalette(bool dark);

    // Delivers a drag carrying `urls` to the window at (x, y): kind is "enter", "move",
    // "leave" or "drop". Returns whether the window accepted it.
    Q_INVOKABLE bool drag(QQuickWindow *window, const QString &kind, const QVariantList &urls,
                          int x, int y);

    // The platform's key sequences for a QKeySequence::StandardKey, in portable text.
    Q_INVOKABLE QStringList keyBindings(int standardKey) const;

    // Compiled-in resources, read as the program reads them.
    Q_INVOKABLE QString readResource(const QString &path) const;
    Q_INVOKABLE QStringList resourceEntries(const QString &dir) const;
    Q_INVOKABLE QSize imageSize(const QString &path) const;

    Q_INVOKABLE bool saveWindow(QQuickWindow *window, const QString &path) const;
    Q_INVOKABLE QString shotsDir() const;
    Q_INVOKABLE QString cursorShapeName(int shape) const;

private:
    ImagesModel *m_model;
    RecordingSvgProvider *m_svg;
    AppPalette *m_palette;
    QTemporaryDir *m_dir;
    int m_serial = 0;
};

// A light or a dark palette for AppPalette::setPalette.
QPalette testPalette(bool dark);
