/*
 * Finds the languages the program ships catalogs for, picks one and installs the Qt translators
 * for it. initTranslations scans the catalog folder, makes sure English is offered and passes the
 * saved choice to changeLanguage; setLanguage saves a new choice and calls changeLanguage again.
 * changeLanguage tries the saved code, then the system's languages, then English, replaces the
 * three translators and puts the translation memory back on top of them. The error texts stored
 * with images are looked up before the old translators are removed and rewritten after the new
 * ones are installed.
 */
#include "app/ApplicationViewer.h"
#include "app/TranslationMemory.h"

#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "platform/BundlePaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QSettings>
#include <QTranslator>

namespace {

const char kLanguageKey[] = "language";

// A function-local static set only by setQmDirOverride; while it is empty, qmDir() uses the
// bundle's resource folder.
QString &qmDirOverride()
{
    static QString dir;
    return dir;
}

// The executable's file name up to its first dot: "Tindrel" for Tindrel and Tindrel.bin alike.
QString translationBaseName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).baseName();
}

} // namespace

QString ApplicationViewer::qmDir()
{
    if (!qmDirOverride().isEmpty())
        return qmDirOverride();
    return platform::bundleResourcesDir();
}

QString ApplicationViewer::qtQmDir()
{
    // Qt's own catalogs are looked for first in the same folder as the program's.
    return qmDir();
}

void ApplicationViewer::setQmDirOverride(const QString &dir)
{
    // Adds a trailing slash so that qmDir() + "plurals/" forms a path: "/tmp/qm" is stored as
    // "/tmp/qm/". An empty value stays empty and so clears the override.
    qmDirOverride() = dir.isEmpty() || dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

void ApplicationViewer::initTranslations()
{
    const QString base = translationBaseName();
    // Matches names such as "Tindrel.de.qm", sorted case-insensitively, and that sorting sets the
    // order of the language list.
    const QStringList files = QDir(qmDir()).entryList({base + QStringLiteral(".*.qm")}, QDir::Files,
                                                      QDir::Name | QDir::IgnoreCase);
    for (const QString &file : files) {
        // Drops ".qm" and keeps what follows the last dot: "Tindrel.pt_BR.qm" gives the stem
        // "Tindrel.pt_BR" and the code "pt_BR".
        const QString stem = file.left(file.size() - 3);
        const QString code = stem.mid(stem.lastIndexOf(QLatin1Char('.')) + 1);
        // Two files can yield the same code, for example "Tindrel.de.qm" and "Tindrel.x.de.qm", so
        // each code is added only once.
        if (!m_languageList.contains(code))
            m_languageList.append(code);
    }
    // English needs no catalog of its own texts, so the scan cannot find it; it is put first in
    // the list.
    if (!m_languageList.contains(QLatin1String("en")))
        m_languageList.prepend(QStringLiteral("en"));

    // Empty when nothing has been saved, which means the language is chosen automatically and
    // changeLanguage detects it.
    m_language = QSettings().value(QLatin1String(kLanguageKey), QString()).toString();
    changeLanguage();
}

QString ApplicationViewer::detectLanguage() const
{
    const QString base = translationBaseName();
    const QString dir = qmDir();
    const QStringList uiLanguages = QLocale::system().uiLanguages();
    for (const QString &entry : uiLanguages) {
        QStringList candidates;
        // An entry such as "de-AT" gives the name "de_AT" and then the bare language "de", so a
        // regional catalog is preferred over the general one.
        const QString name = QLocale(entry).name();
        candidates.append(name);
        const qsizetype underscore = name.indexOf(QLatin1Char('_'));
        if (underscore >= 0)
            candidates.append(name.left(underscore));
        for (const QString &candidate : candidates) {
            // English is accepted without a catalog, as the texts are already English.
            if (candidate == QLatin1String("en"))
                return candidate;
            QTranslator probe;
            // The probe only checks that a catalog loads and is discarded. An empty result means
            // no UI language matched.
            if (probe.load(base + QLatin1Char('.') + candidate, dir))
                return candidate;
        }
    }
    return QString();
}

void ApplicationViewer::changeLanguage()
{
    QString code = m_language;
    // A saved code whose catalog is no longer in the list is treated like no saved code.
    if (code.isEmpty() || !m_languageList.contains(code))
        code = detectLanguage();
    if (code.isEmpty())
        code = QStringLiteral("en");

    // Errors stored with the items keep the language they were made in: their sources are found
    // while that language is installed and made again in the new one below.
    QList<ImageSettings *> failed;
    QStringList errors;
    // The model may not exist yet; the condition checks it on every pass, and with no model there
    // are no errors to carry over.
    for (int row = 0; m_imagesModel && row < m_imagesModel->count(); ++row) {
        ImageSettings *item = m_imagesModel->get(row);
        if (item && !item->errorMessage().isEmpty()) {
            failed.append(item);
            errors.append(item->errorMessage());
        }
    }
    if (!m_translationMemory)
        m_translationMemory = new TranslationMemory(this);
    // The matches are read below by the same index as failed, so the two lists must stay in step.
    const QList<TranslationMemory::Match> sources = m_translationMemory->find(errors);

    // Each old translator is removed and released, and its pointer is cleared, so any failed load
    // below leaves that slot null.
    for (QTranslator **translator : {&m_appTranslator, &m_qtTranslator, &m_qtQuickTranslator}) {
        if (*translator) {
            QCoreApplication::removeTranslator(*translator);
            (*translator)->deleteLater();
            *translator = nullptr;
        }
    }

    // Sets the default locale for number and date formatting even when no catalog loads for the
    // code.
    QLocale::setDefault(QLocale(code));

    if (code == QLatin1String("en")) {
        // The texts are English already; only the plural forms ("1 image") come from a file.
        m_appTranslator = new QTranslator(this);
        // Plural forms for English live in a "plurals/" subfolder of the catalog folder. If they
        // fail to load, no translator is installed and the source texts are used.
        if (m_appTranslator->load(translationBaseName() + QStringLiteral(".en"), qmDir() + QStringLiteral("plurals/"))) {
            QCoreApplication::installTranslator(m_appTranslator);
        } else {
            m_appTranslator->deleteLater();
            m_appTranslator = nullptr;
        }
    } else {
        m_appTranslator = new QTranslator(this);
        // Qt's catalogs are only tried when the program's own catalog loads; otherwise the program
        // falls back to untranslated source texts.
        if (m_appTranslator->load(translationBaseName() + QLatin1Char('.') + code, qmDir())) {
            QCoreApplication::installTranslator(m_appTranslator);
            m_qtTranslator = new QTranslator(this);
            // Qt's own texts: shipped beside ours when the bundle carries them, else Qt's.
            const QString qtDirs[] = {qtQmDir(), QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
            bool loaded = false;
            for (const QString &dir : qtDirs) {
                // In each folder, "qtbase_" is tried before "qt_", and both are tried before
                // moving to the next folder.
                loaded = m_qtTranslator->load(QStringLiteral("qtbase_") + code, dir)
                    || m_qtTranslator->load(QStringLiteral("qt_") + code, dir);
                if (loaded)
                    break;
            }
            if (loaded) {
                QCoreApplication::installTranslator(m_qtTranslator);
            } else {
                m_qtTranslator->deleteLater();
                m_qtTranslator = nullptr;
            }
            // The standard dialogs' buttons and choosers of Qt Quick, in the same language.
            m_qtQuickTranslator = new QTranslator(this);
            bool quickLoaded = false;
            for (const QString &dir : qtDirs) {
                quickLoaded = m_qtQuickTranslator->load(QStringLiteral("qtdeclarative_") + code, dir);
                if (quickLoaded)
                    break;
            }
            if (quickLoaded) {
                QCoreApplication::installTranslator(m_qtQuickTranslator);
            } else {
                m_qtQuickTranslator->deleteLater();
                m_qtQuickTranslator = nullptr;
            }
        } else {
            m_appTranslator->deleteLater();
            m_appTranslator = nullptr;
        }
    }

    // Above the real translators, so that it sees every request first.
    QCoreApplication::removeTranslator(m_translationMemory);
    // Removing first and then installing moves the memory to the front even when it was already
    // installed, because the translator installed last is asked first.
    QCoreApplication::installTranslator(m_translationMemory);
    for (qsizetype i = 0; i < failed.size(); ++i) {
        // An empty context means no source was found for that message, so its text is left as it
        // is.
        if (!sources.at(i).context.isEmpty())
            failed.at(i)->setErrorMessage(TranslationMemory::remake(sources.at(i)));
    }

    // Re-evaluates the QML text bindings once an engine exists.
    if (m_qmlEngine)
        m_qmlEngine->retranslate();
    emit languageChanged();
}

void ApplicationViewer::setLanguage(const QString &code)
{
    if (code == m_language)
        return;
    m_language = code;
    QSettings().setValue(QLatin1String(kLanguageKey), m_language);
    changeLanguage();
}

QString ApplicationViewer::languageDisplayName(QString code)
{
    // An empty code stands for the automatic choice.
    if (code.isEmpty())
        return tr("Automatic");
    const QString name = QLocale(code).nativeLanguageName();
    if (name.isEmpty())
        return code;
    // Capitalises the first letter: "français" becomes "Français". An empty native name falls back
    // to the code itself.
    return name.left(1).toUpper() + name.mid(1);
}
