#include "app/Logging.h"

#include "codecs/ImageCodecs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>
#include <QTime>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString typeName(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// A log this program wrote begins with its first header line.
bool beginsLikeALog(int fd)
{
    char head[64];
    ssize_t n;
    do
        n = ::pread(fd, head, sizeof(head), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    static const QRegularExpression firstLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d: Starting\\.\\.\\.\\n"));
    return firstLine.match(QString::fromLatin1(head, qsizetype(n))).hasMatch();
}

bool hasLogSuffix(const QString &path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("log"), Qt::CaseInsensitive) == 0;
}

bool hasImageSuffix(const QString &path)
{
    return ImageCodecs::supportedReadFormats().contains(QFileInfo(path).suffix().toLower());
}

// Why an existing entry is no file the log may write into; empty when it is one: a regular file
// that an earlier run of this program wrote, or an empty one named as a log.
QString existingFileRefusal(const QString &path, const struct stat &st, int fd)
{
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("it is ") + typeName(st.st_mode);
    if (hasImageSuffix(path))
        return QStringLiteral("it is not a log file");
    if (st.st_size > 0 ? !beginsLikeALog(fd) : !hasLogSuffix(path))
        return QStringLiteral("it is not a log file");
    return {};
}

// Opens the log for appending without following a link or waiting on a pipe. Only a new file,
// an empty one named as a log or one that this program wrote before is taken: never an image or
// any file a user keeps, whatever the command line names. -1 with *refusal set when the path is
// refused, -1 with errno set when it cannot be opened.
int openLogFile(const QString &path, QString *refusal)
{
    const QByteArray native = QFile::encodeName(path);
    *refusal = logFileRefusal(path);
    if (!refusal->isEmpty())
        return -1;
    struct stat st;
    const bool existed = ::lstat(native.constData(), &st) == 0;
    // A new file is made here and nowhere else: one that appears meanwhile is looked at again.
    const int create = existed ? 0 : O_CREAT | O_EXCL;
    int fd;
    do
        fd = ::open(native.constData(), O_RDWR | O_APPEND | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP)
            *refusal = QStringLiteral("it is a symbolic link");
        else if (errno == EEXIST)
            *refusal = QStringLiteral("it changed while it was opened");
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Swapped for something else since the look above.
    if (existed)
        *refusal = existingFileRefusal(path, st, fd);
    if (!refusal->isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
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

QString logFileRefusal(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return hasImageSuffix(path) ? QStringLiteral("it is named like an image") : QString();
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("it is ") + typeName(st.st_mode);
    int fd;
    do
        fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ELOOP ? QStringLiteral("it is a symbolic link") : QString();
    QString refusal;
    if (::fstat(fd, &st) == 0)
        refusal = existingFileRefusal(path, st, fd);
    ::close(fd);
    return refusal;
}

void startLogMode(const QString &path)
{
    if (logState.file.isOpen())
        return;
    const QString fileName = path.isEmpty() ? defaultLogFilePath(QDateTime::currentDateTime()) : path;
    QString refusal;
    const int fd = openLogFile(fileName, &refusal);
    if (fd < 0 && !refusal.isEmpty()) {
        qWarning().noquote() << QStringLiteral("Not writing the log into \"%1\": %2; running without a log")
                                    .arg(fileName, refusal);
        return;
    }
    if (fd < 0) {
        qWarning() << "Failed to open log file:" << QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    logState.file.setFileName(fileName);
    if (!logState.file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                            QFileDevice::AutoCloseHandle)) {
        qWarning() << "Failed to open log file:" << logState.file.errorString();
        ::close(fd);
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
