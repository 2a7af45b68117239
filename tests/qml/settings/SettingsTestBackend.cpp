#include "SettingsTestBackend.h"

#include "codecs/ImageCodecs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QQmlEngine>

SettingsTestBackend::SettingsTestBackend(QQmlEngine *engine, const QString &qmDir, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_qmDir(qmDir)
    , m_heicWritable(ImageCodecs::heicWriteSupported())
    , m_avifWritable(ImageCodecs::avifWriteSupported())
{
    m_languageList.append(QStringLiteral("en"));
    const QStringList files = QDir(m_qmDir).entryList({QStringLiteral("Tindrel.*.qm")}, QDir::Files,
                                                      QDir::Name | QDir::IgnoreCase);
    for (const QString &file : files) {
        const QString stem = file.left(file.size() - 3);
        const QString code = stem.mid(stem.lastIndexOf(QLatin1Char('.')) + 1);
        if (!m_languageList.contains(code))
            m_languageList.append(code);
    }
}

SettingsTestBackend::~SettingsTestBackend()
{
    if (m_translator)
        QCoreApplication::removeTranslator(m_translator);
}

void SettingsTestBackend::setLanguage(const QString &code)
{
    if (code == m_language)
        return;
    m_language = code;
    if (m_translator) {
        QCoreApplication::removeTranslator(m_translator);
        delete m_translator;
        m_translator = nullptr;
    }
    const QString applied = code.isEmpty() ? QStringLiteral("en") : code;
    QLocale::setDefault(QLocale(applied));
    if (applied != QLatin1String("en")) {
        m_translator = new QTranslator(this);
        if (m_translator->load(QStringLiteral("Tindrel.") + applied, m_qmDir)) {
            QCoreApplication::installTranslator(m_translator);
        } else {
            delete m_translator;
            m_translator = nullptr;
        }
    }
    if (m_engine)
        m_engine->retranslate();
    emit languageChanged();
}

QVariantList SettingsTestBackend::loadPresets()
{
    QFile file(QStringLiteral(":/presets.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isArray() ? document.array().toVariantList() : QVariantList();
}

bool SettingsTestBackend::isFormatWriteSupported(QString format)
{
    if (format.compare(QLatin1String("heic"), Qt::CaseInsensitive) == 0)
        return m_heicWritable;
    if (format.compare(QLatin1String("avif"), Qt::CaseInsensitive) == 0)
        return m_avifWritable;
    return true;
}

QString SettingsTestBackend::selectFolder(QString start)
{
    ++m_folderRequests;
    m_lastFolderStart = start;
    return m_nextFolder;
}

QString SettingsTestBackend::languageDisplayName(QString code)
{
    if (code.isEmpty())
        return QCoreApplication::translate("ApplicationViewer", "Automatic");
    const QString name = QLocale(code).nativeLanguageName();
    if (name.isEmpty())
        return code;
    return name.left(1).toUpper() + name.mid(1);
}
