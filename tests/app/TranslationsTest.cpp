/*
 * Tests how ApplicationViewer lists, picks and switches its interface language from .qm files in a
 * directory that the tests set with setQmDirOverride. Each test copies the built German
 * translation under the names the program looks for. It then checks the language list, the
 * languageChanged signal, the stored "language" setting, the texts of C++, Qt and a loaded QML
 * document, the default locale, and display names. The automatic choice depends on the process
 * environment, so it is tested in a separate probe program.
 */
#include "app/ApplicationViewer.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

// The German translation the build made from translations/Tindrel.de.ts.
QString builtGerman()
{
    return QStringLiteral(TINDREL_TEST_RESOURCES_DIR) + QStringLiteral("/Tindrel.de.qm");
}

// Translation files are named after the executable, so the real file is copied under the name
// the running program looks for.
void installAs(const QString &dir, const QString &baseName, const QString &code)
{
    // For base name B and code pt_BR, the target is B.pt_BR.qm inside dir.
    const QString target = QDir(dir).filePath(baseName + QLatin1Char('.') + code + QStringLiteral(".qm"));
    // QFile::copy does not overwrite an existing file, so any earlier copy is removed first.
    QFile::remove(target);
    ASSERT_TRUE(QFile::copy(builtGerman(), target)) << qPrintable(target);
}

QString ownBaseName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).baseName();
}

QString engineText()
{
    // The German file translates this text as "Kodierung fehlgeschlagen", so it shows whether
    // German is installed at the moment.
    return QCoreApplication::translate("CompressionEngine", "Encoding failed");
}

} // namespace

class TranslationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTemporaryHome();
        // Clears any language an earlier test stored, which initTranslations would otherwise read.
        QSettings().clear();
        ASSERT_TRUE(QFileInfo::exists(builtGerman()));
        ASSERT_TRUE(dir.isValid());
        // From here on, the viewer finds translations only in this temporary directory, which each
        // test fills with installAs.
        ApplicationViewer::setQmDirOverride(dir.path());
    }
    void TearDown() override
    {
        ApplicationViewer::setQmDirOverride(QString());
        // Switching language changes the default QLocale, so it is reset for the tests that
        // follow.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    QTemporaryDir dir;
};

TEST_F(TranslationsTest, LanguageListFromTheFilesBesideTheProgram)
{
    installAs(dir.path(), ownBaseName(), QStringLiteral("pt_BR"));
    installAs(dir.path(), ownBaseName(), QStringLiteral("de"));
    installAs(dir.path(), QStringLiteral("OtherProgram"), QStringLiteral("fr"));
    writeFile(dir.filePath(ownBaseName() + QStringLiteral(".de.txt")), "not a translation");
    {
        ApplicationViewer viewer;
        viewer.initTranslations();
        // The other program's file and the .txt file are ignored. With no file for English, "en"
        // is put first and the rest follow in sorted order.
        EXPECT_EQ(viewer.languageList(), (QStringList{"en", "de", "pt_BR"}));
    }
    // A file for English keeps its sorted place.
    installAs(dir.path(), ownBaseName(), QStringLiteral("en"));
    ApplicationViewer viewer;
    viewer.initTranslations();
    EXPECT_EQ(viewer.languageList(), (QStringList{"de", "en", "pt_BR"}));
}

TEST_F(TranslationsTest, NoFilesLeaveEnglishAlone)
{
    ApplicationViewer viewer;
    // Connected before initTranslations so that the switch made at start is counted.
    QSignalSpy changed(&viewer, &ApplicationViewer::languageChanged);
    viewer.initTranslations();
    EXPECT_EQ(viewer.languageList(), QStringList{QStringLiteral("en")});
    EXPECT_EQ(changed.count(), 1); // the first switch at start is announced too
    EXPECT_EQ(engineText(), QStringLiteral("Encoding failed"));
}

TEST_F(TranslationsTest, SwitchingLiveReloadsTranslatorsLocaleAndTheQmlEngine)
{
    installAs(dir.path(), ownBaseName(), QStringLiteral("de"));
    ApplicationViewer viewer;
    viewer.initTranslations();
    viewer.setLanguage(QStringLiteral("en"));
    QQmlApplicationEngine engine;
    viewer.setup(&engine);
    QQmlComponent component(&engine);
    // One property binds to qsTranslate and another calls the viewer through backend. After a
    // switch, "failed" is expected to change with nothing else done by the test, which shows the
    // engine re-evaluated its bindings.
    component.setData("import QtQml\nQtObject {\n"
                      "  property string failed: qsTranslate(\"CompressionEngine\", \"Encoding failed\")\n"
                      "  property string automatic: backend.languageDisplayName(\"\") + \"\"\n}",
                      QUrl(QStringLiteral("qrc:/TranslationProbe.qml")));
    // The caller owns what create() returns; declared after the engine, the probe is deleted
    // before the engine.
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_TRUE(probe) << qPrintable(component.errorString());
    EXPECT_EQ(probe->property("failed").toString(), QStringLiteral("Encoding failed"));

    QSignalSpy changed(&viewer, &ApplicationViewer::languageChanged);
    viewer.setLanguage(QStringLiteral("de"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(QSettings().value(QStringLiteral("language")).toString(), QStringLiteral("de"));
    // Ours, Qt's own, the default locale and the bindings of the loaded documents.
    EXPECT_EQ(engineText(), QStringLiteral("Kodierung fehlgeschlagen"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    EXPECT_EQ(QLocale().name(), QStringLiteral("de_DE"));
    // The same size is written with the locale's decimal separator: a comma in German and a point
    // in English further down.
    EXPECT_EQ(viewer.formatDataSize(1536), QStringLiteral("1,5 kB"));
    EXPECT_EQ(viewer.languageDisplayName(QString()), QStringLiteral("Automatisch"));
    EXPECT_EQ(probe->property("failed").toString(), QStringLiteral("Kodierung fehlgeschlagen"));

    // Back to English: both translators go.
    viewer.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(engineText(), QStringLiteral("Encoding failed"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    EXPECT_EQ(probe->property("failed").toString(), QStringLiteral("Encoding failed"));
    EXPECT_EQ(viewer.formatDataSize(1536), QStringLiteral("1.5 kB"));

    // The current value again: nothing written, nothing emitted.
    QSettings().setValue(QStringLiteral("language"), QStringLiteral("marker"));
    viewer.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(QSettings().value(QStringLiteral("language")).toString(), QStringLiteral("marker"));
}

TEST_F(TranslationsTest, StoredLanguageWithoutItsFileFallsBackToAutomatic)
{
    QSettings().setValue(QStringLiteral("language"), QStringLiteral("fr"));
    installAs(dir.path(), ownBaseName(), QStringLiteral("de"));
    ApplicationViewer viewer;
    viewer.initTranslations();
    // The stored choice is kept as it is, both in language() and in the settings; only the
    // translators and the locale fall back.
    EXPECT_EQ(viewer.language(), QStringLiteral("fr"));
    EXPECT_EQ(QSettings().value(QStringLiteral("language")).toString(), QStringLiteral("fr"));
    // Whatever the automatic choice is, it is not French.
    EXPECT_NE(QLocale().language(), QLocale::French);
}

TEST_F(TranslationsTest, DisplayNames)
{
    ApplicationViewer viewer;
    // Names are given in each language itself. The empty code means the automatic choice, an
    // unknown code comes back unchanged, and pt_BR shows only the language, without its country.
    EXPECT_EQ(viewer.languageDisplayName(QString()), QStringLiteral("Automatic"));
    EXPECT_EQ(viewer.languageDisplayName(QStringLiteral("de")), QStringLiteral("Deutsch"));
    EXPECT_EQ(viewer.languageDisplayName(QStringLiteral("fr")), QStringLiteral("Français"));
    EXPECT_EQ(viewer.languageDisplayName(QStringLiteral("pt_BR")), QStringLiteral("Português"));
    EXPECT_EQ(viewer.languageDisplayName(QStringLiteral("xx")), QStringLiteral("xx"));
}

TEST_F(TranslationsTest, AutomaticChoiceFollowsTheSystemLanguages)
{
    // A helper program built beside this test binary. It is given the temporary directory and
    // prints its locale and translated texts, one per line.
    const QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/app_LanguageProbe");
    ASSERT_TRUE(QFileInfo(probe).isExecutable());
    // The probe looks for files named after itself, so the German file is copied under its name.
    installAs(dir.path(), QStringLiteral("app_LanguageProbe"), QStringLiteral("de"));

    struct Case
    {
        const char *language;
        const char *lcAll;
        const char *locale;
        bool german;
    };
    const Case cases[] = {
        {"fr_CA:de_DE", "fr_CA.UTF-8", "de_DE", true},  // Canadian French has no file; German through its fallback
        {"en_US:de_DE", "de_DE.UTF-8", "en_US", false}, // English first: no file is needed
        {"", "de_DE.UTF-8", "de_DE", true},             // no LANGUAGE: the locale's language
        {"ja_JP", "ja_JP.UTF-8", "en_US", false},       // nothing matches: English
        {"de_AT", "C", "de_AT", true},                  // a country of its own, the language's file
    };
    for (const Case &c : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LANGUAGE is a colon-separated list of preferences tried in order; LC_ALL sets the locale
        // the probe starts with.
        environment.insert(QStringLiteral("LANGUAGE"), QString::fromLatin1(c.language));
        environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(c.lcAll));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(probe, {dir.path()});
        ASSERT_TRUE(process.waitForFinished(waits::kCeilingMs));
        ASSERT_EQ(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        // The trailing newline makes this an exact match of the whole locale line.
        EXPECT_TRUE(out.contains(QStringLiteral("locale=") + QString::fromLatin1(c.locale) + QLatin1Char('\n')))
            << c.language << "\n" << qPrintable(out);
        EXPECT_EQ(out.contains(QStringLiteral("engine=Kodierung fehlgeschlagen")), c.german)
            << c.language << "\n" << qPrintable(out);
        EXPECT_EQ(out.contains(QStringLiteral("automatic=Automatisch")), c.german) << c.language;
    }
}
