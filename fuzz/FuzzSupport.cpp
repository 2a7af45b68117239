/*
 * Prepares each fuzz process once, before any input: a scratch folder, in /dev/shm where it
 * exists, with a private home inside it that the XDG variables also point into. It also selects
 * the offscreen platform, drops every Qt message, sets the application identity and creates a
 * QCoreApplication. scratchDir and writeScratch then hand the targets paths in that folder; both
 * dereference g_scratch, so they need LLVMFuzzerInitialize to have run first.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> g_scratch;
// Never destroyed: libFuzzer ends the process with exit(), after Qt's own globals are gone.
QCoreApplication *g_app = nullptr;

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    // QTemporaryDir replaces the XXXXXX with a unique suffix, so parallel fuzz processes get
    // separate folders.
    g_scratch = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tindrel-fuzz-XXXXXX"));
    const QByteArray home = QFile::encodeName(g_scratch->filePath(QStringLiteral("home")));
    QDir().mkpath(QString::fromLocal8Bit(home));
    qputenv("HOME", home);
    qputenv("XDG_CACHE_HOME", home + "/.cache");
    qputenv("XDG_CONFIG_HOME", home + "/.config");
    qputenv("XDG_DATA_HOME", home + "/.local/share");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(dropMessage);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationName(QStringLiteral("Tindrel"));
    // Created after the environment and identity are set, so settings and standard paths resolve
    // inside the scratch home.
    g_app = new QCoreApplication(*argc, *argv);
    return 0;
}

namespace fuzz {

QString scratchDir()
{
    return g_scratch->path();
}

QString writeScratch(const QString &name, const QByteArray &content)
{
    const QString path = g_scratch->filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return path;
}

} // namespace fuzz
