// Starts a controller with translations from the folder given as the only argument and prints
// the language it applied, so that tests can control the system languages through the
// environment (LANGUAGE, LC_ALL) of a fresh process.
#include "app/ApplicationViewer.h"

#include <QApplication>
#include <QLocale>
#include <QStandardPaths>
#include <QTextStream>

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationName(QStringLiteral("TindrelLanguageProbe"));
    if (argc != 2)
        return 2;
    ApplicationViewer::setQmDirOverride(QString::fromLocal8Bit(argv[1]));
    ApplicationViewer viewer;
    viewer.setLanguage(QString()); // automatic, whatever an earlier run stored
    viewer.initTranslations();
    QTextStream out(stdout);
    out << "ui=" << QLocale::system().uiLanguages().join(QLatin1Char(',')) << '\n'
        << "locale=" << QLocale().name() << '\n'
        << "automatic=" << viewer.languageDisplayName(QString()) << '\n'
        << "engine=" << QCoreApplication::translate("CompressionEngine", "Encoding failed") << '\n'
        << "qt=" << QCoreApplication::translate("QPlatformTheme", "Cancel") << '\n';
    return 0;
}
