#include "QuickTestSetup.h"

#include <QApplication>
#include <QStandardPaths>
#include <QtQuickTest/quicktest.h>

// QUICK_TEST_MAIN_WITH_SETUP would make a QGuiApplication; the shell's file icons and dialogs
// need the widgets layer, as in the program.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationName(QStringLiteral("TindrelQuickTests"));
    QuickTestSetup setup;
    return quick_test_main_with_setup(argc, argv, "qml_QuickTest", QML_TEST_SOURCE_DIR, &setup);
}
