#include "app/Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>
#include <QTime>

#include <array>
#include <cstdio>

namespace {

// The log file and its mutex live for the whole process. When static destruction reaches them,
// Qt's default handler is put back first, so a late message never touches a closed file.
struct LogState
{
    QFile file;
    QMutex mutex;
    ~LogState()
    {
        if (file.isOpen()) {
            qInstallMessageHandler(nullptr);
            file.close();
        }
    }
};

LogState logState;

QString levelPrefix(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
        return QStringLiteral("W ");
    case QtCriticalMsg:
        return QStringLiteral("C ");
    case QtFatalMsg:
        return QStringLiteral("F ");
    case QtInfoMsg:
        return QStringLiteral("I ");
    case QtDebugMsg:
        break;
    }
    return QString();
}

// Keys the platform and the toolkit keep in the same preference store.
constexpr std::array<const char *, 14> systemKeyPrefixes = {
    "geometry", "NS", "Apple", "com/apple", "AK", "KB_", "WebAutomatic", "Country", "NavPanel",
    "PKSecure", "KeyRepeat", "InitialKeyRepeat", "shouldShow", "userMenuExtra"};

// The persistent usage identifier ("id") and anything named like a credential stay out of a log
// that users attach to bug reports.
bool isPrivateKey(const QString &key)
{
    const QString leaf = key.section(QLatin1Char('/'), -1).toLower();
    if (leaf == QLatin1String("id") || leaf == QLatin1String("clientid") || leaf == QLatin1String("client_id"))
        return true;
    static const std::array<const char *, 8> markers = {"secret", "password", "passwd", "token",
                                                        "apikey", "api_key", "measurementid",
                                                        "measurement_id"};
    for (const char *marker : markers) {
        if (leaf.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

} // namespace

#define TNDR_CATEGORY(accessor, name)                                                              \
    const QLoggingCategory &accessor()                                                             \
    {                                                                                              \
        static const QLoggingCategory category(name, QtDebugMsg);                                 \
        return category;                                                                           \
    }

TNDR_CATEGORY(lcApp, "tndr.app")
TNDR_CATEGORY(lcCompression, "tndr.compression")
TNDR_CATEGORY(lcCodecs, "tndr.codecs")
TNDR_CATEGORY(lcModel, "tndr.model")
TNDR_CATEGORY(lcPreview, "tndr.preview")

#undef TNDR_CATEGORY

void releaseMessageOutput(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        return;
    QTextStream err(stderr);
    err << message << '\n';
    err.flush();
}

void logModeMessageOutput(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QString text = levelPrefix(type) + message;
    QMutexLocker locker(&logState.mutex);
    writeLogLine(text);
}

void writeLogLine(const QString &text)
{
    QByteArray line = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")).toLatin1();
    line += ": ";
    line += text.toUtf8();
    line += '\n';
    logState.file.write(line);
    logState.file.flush();
}

bool logModeActive()
{
    return logState.file.isOpen();
}

QString defaultLogFilePath(const QDateTime &now)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Many Linux desktops have no desktop folder: make it, and use the home folder when that
    // fails, so that log mode never stays off for want of a folder.
    if (folder.isEmpty() || !QDir().mkpath(folder))
        folder = QDir::homePath();
    return folder + QLatin1Char('/') + QCoreApplication::applicationName() + QLatin1Char('_')
        + now.toString(QStringLiteral("yyyy-MM-dd_hh.mm.ss")) + QStringLiteral(".log");
}

QStringList settingsDumpLines(const QSettings &settings)
{
    QStringList lines;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys) {
        bool system = false;
        for (const char *prefix : systemKeyPrefixes) {
            if (key.startsWith(QLatin1String(prefix), Qt::CaseSensitive)) {
                system = true;
                break;
            }
        }
        if (system || isPrivateKey(key))
            continue;
        const QVariant value = settings.value(key);
        if (value.metaType().id() == QMetaType::QByteArray)
            continue;
        const QString text = value.toString();
        if (text.isEmpty())
            continue;
        lines << key + QStringLiteral(" : ") + text;
    }
    return lines;
}

void startLogMode(const QString &path)
{
    if (logState.file.isOpen())
        return;
    const QString fileName = path.isEmpty() ? defaultLogFilePath(QDateTime::currentDateTime()) : path;
    logState.file.setFileName(fileName);
    if (!logState.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning() << "Failed to open log file:" << logState.file.errorString();
        return;
    }
    qInstallMessageHandler(logModeMessageOutput);

    // Written on the main thread before any worker exists, so without the mutex.
    writeLogLine(QStringLiteral("Starting..."));
    writeLogLine(QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::currentCpuArchitecture()
                 + QLatin1Char(')'));
    writeLogLine(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                 + QStringLiteral(" [Qt ") + QStringLiteral(QT_VERSION_STR) + QLatin1Char(']'));
    const QSettings settings;
    for (const QString &line : settingsDumpLines(settings))
        writeLogLine(line);

    QLoggingCategory::setFilterRules(QStringLiteral("tndr.*.debug=true"));
    qInfo() << "Log mode started:" << fileName;
}
