#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <QVariantList>

class QQmlEngine;

// The part of the controller that the settings panel and dialog call, for Qt Quick Tests: the
// folder chooser answers what the test queued instead of opening a dialog, and the format
// support can be switched off. Languages are the built translation files, switched live.
// Main thread only.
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
    SettingsTestBackend(QQmlEngine *engine, const QString &qmDir, QObject *parent = nullptr);
    ~SettingsTestBackend() override;

    QStringList languageList() const { return m_languageList; }
    QString language() const { return m_language; }
    void setLanguage(const QString &code);

    Q_INVOKABLE QVariantList loadPresets();
    Q_INVOKABLE bool isFormatWriteSupported(QString format);
    Q_INVOKABLE QString selectFolder(QString start);
    Q_INVOKABLE QString languageDisplayName(QString code);

signals:
    void languageChanged();

private:
    QPointer<QQmlEngine> m_engine;
    QString m_qmDir;
    QStringList m_languageList;
    QString m_language;
    QTranslator *m_translator = nullptr;
    QString m_nextFolder;
    QString m_lastFolderStart;
    int m_folderRequests = 0;
    bool m_heicWritable;
    bool m_avifWritable;
};
