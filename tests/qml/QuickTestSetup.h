#pragma once

#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

class AppPalette;
class ApplicationViewer;
class QQmlEngine;

// Files the QML tests work on, made once per run: a folder of images and single files.
class QuickTestData : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUrl folderUrl READ folderUrl CONSTANT)
    Q_PROPERTY(int folderImageCount READ folderImageCount CONSTANT)
    Q_PROPERTY(QUrl jpegUrl READ jpegUrl CONSTANT)
    Q_PROPERTY(QUrl pngUrl READ pngUrl CONSTANT)

public:
    explicit QuickTestData(const QString &dir, ApplicationViewer *viewer, QObject *parent = nullptr);

    QUrl folderUrl() const { return m_folderUrl; }
    int folderImageCount() const { return m_folderImageCount; }
    QUrl jpegUrl() const { return m_jpegUrl; }
    QUrl pngUrl() const { return m_pngUrl; }

    // Puts a 200 x 100 pair into the controller's preview provider (blue before, green after).
    Q_INVOKABLE void fillPreview();

private:
    ApplicationViewer *m_viewer;
    QUrl m_folderUrl;
    int m_folderImageCount = 0;
    QUrl m_jpegUrl;
    QUrl m_pngUrl;
};

// Publishes what start-up publishes, with a real controller per QML engine (Qt Quick Test makes
// one engine per test document). The controllers outlive their engines, as in the program.
class QuickTestSetup : public QObject
{
    Q_OBJECT

public:
    QuickTestSetup();
    ~QuickTestSetup() override;

public slots:
    void applicationAvailable();
    void qmlEngineAvailable(QQmlEngine *engine);
    void cleanupTestCase();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<AppPalette> m_palette;
    QList<ApplicationViewer *> m_viewers;
};
