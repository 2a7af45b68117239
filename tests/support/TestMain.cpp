#include "platform/MemoryReuse.h"

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // As the program does, before any thread exists.
    platform::keepFreedBuffersForReuse();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keep settings, caches and databases of the tests away from the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // QApplication: dialogs and file icons need the widgets layer.
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationName(QStringLiteral("TindrelTests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
