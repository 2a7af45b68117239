/*
 * Forwards to the controller given at construction; only the HEIC and AVIF write checks and the
 * folder chooser answer from fields that QML can set.
 */
#include "SettingsTestBackend.h"

#include "app/ApplicationViewer.h"

#include <QQmlEngine>

SettingsTestBackend::SettingsTestBackend(ApplicationViewer *viewer, QQmlEngine *engine, QObject *parent)
    : QObject(parent)
    , m_viewer(viewer)
    , m_engine(engine)
    , m_heicWritable(viewer->isFormatWriteSupported(QStringLiteral("heic")))
    , m_avifWritable(viewer->isFormatWriteSupported(QStringLiteral("avif")))
{
    connect(m_viewer, &ApplicationViewer::languageChanged, this, [this] {
        // m_engine is a QPointer, so an engine already destroyed is skipped and only the signal
        // goes out.
        if (m_engine)
            m_engine->retranslate();
        emit languageChanged();
    });
}

QStringList SettingsTestBackend::languageList() const
{
    return m_viewer->languageList();
}

QString SettingsTestBackend::language() const
{
    return m_viewer->language();
}

void SettingsTestBackend::setLanguage(const QString &code)
{
    m_viewer->setLanguage(code);
}

QVariantList SettingsTestBackend::loadPresets()
{
    return m_viewer->loadPresets();
}

bool SettingsTestBackend::isFormatWriteSupported(QString format)
{
    if (format.compare(QLatin1String("heic"), Qt::CaseInsensitive) == 0)
        return m_heicWritable;
    if (format.compare(QLatin1String("avif"), Qt::CaseInsensitive) == 0)
        return m_avifWritable;
    return m_viewer->isFormatWriteSupported(format);
}

QString SettingsTestBackend::selectFolder(QString start)
{
    // Counted and stored so a test can check how often, and from which start folder, the chooser
    // was asked.
    ++m_folderRequests;
    m_lastFolderStart = start;
    return m_nextFolder;
}

QString SettingsTestBackend::languageDisplayName(QString code)
{
    return m_viewer->languageDisplayName(code);
}
