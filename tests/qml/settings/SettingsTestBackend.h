#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

class ApplicationViewer;
class QQmlEngine;

// The controller as the settings panel and dialog see it, for tests: everything goes to the real
// ApplicationViewer except the folder chooser, which answers what the test queued instead of
// opening a dialog, and the write support of HEIC and AVIF, which a test may switch off.
// A language switch also retranslates the test's engine, which the controller only keeps
// for an application engine. Main thread only.
class SettingsTestBackend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList languageList READ languageList CONSTANT)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    // The next answer of selectFolder(); empty means the chooser is cancelled.
    Q_PROPERTY(QString nextFolder MEMBER m_nextFolder)
    Q_PROPERTY(QString lastFolderStart MEMBER m_lastFolderStart)
    Q_PROPERTY(int folderRequests MEMBER m_folderRequests)
    Q_PROPERTY(bool heicWritable MEMBER m_heicWritable)
    Q_PROPERTY(bool avifWritable MEMBER m_avifWritable)

public:
    SettingsTestBackend(ApplicationViewer *viewer, QQmlEngine *engine, QObject *parent = nullptr);

    QStringList languageList() const;
    QString language() const;
    void setLanguage(const QString &code);

    Q_INVOKABLE QVariantList loadPresets();
    Q_INVOKABLE bool isFormatWriteSupported(QString format);
    Q_INVOKABLE QString selectFolder(QString start);
    Q_INVOKABLE QString languageDisplayName(QString code);

signals:
    void languageChanged();

private:
    ApplicationViewer *m_viewer;
    QPointer<QQmlEngine> m_engine;
    QString m_nextFolder;
    QString m_lastFolderStart;
    int m_folderRequests = 0;
    bool m_heicWritable;
    bool m_avifWritable;
};
