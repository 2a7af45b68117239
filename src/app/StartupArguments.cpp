#include "app/StartupArguments.h"

#include "app/SingleApplication.h"

#include <QFileInfo>

#include <cstdio>

namespace startup {

namespace {

const QString logOption = QStringLiteral("-log");

} // namespace

QStringList argumentsFromUtf8(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);
    return arguments;
}

QStringList argumentsFromLocal8Bit(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

LogOption findLogOption(const QStringList &arguments)
{
    LogOption option;
    const qsizetype at = arguments.indexOf(logOption);
    if (at < 0)
        return option;
    option.requested = true;
    if (at + 1 < arguments.size() && !arguments.at(at + 1).startsWith(QLatin1Char('-')))
        option.path = arguments.at(at + 1);
    return option;
}

QStringList secondaryStartPaths(const QStringList &arguments)
{
    QStringList paths;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == logOption) {
            if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-')))
                ++i;
            continue;
        }
        if (argument.isEmpty())
            continue;
        // Any other option is skipped, but a file named like one ("-leading.jpg") is a file.
        const QFileInfo info(argument);
        if (info.exists() && (info.isFile() || info.isDir()))
            paths << info.absoluteFilePath();
    }
    return paths;
}

QByteArray handOverMessage(const QStringList &paths)
{
    return paths.join(QLatin1Char('\n')).toUtf8();
}

int handOverToPrimary(SingleApplication &application, const QByteArray &message, int timeoutMs)
{
    if (application.sendMessage(message, timeoutMs, SingleApplication::ReturnAfterAck))
        return 0;
    std::fprintf(stderr,
                 "%s: another instance is running but did not accept the files within %d seconds; "
                 "nothing was handed over.\n",
                 qPrintable(QCoreApplication::applicationName()), (timeoutMs + 999) / 1000);
    return 1;
}

} // namespace startup
