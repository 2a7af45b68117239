/*
 * Turns the command line into what start-up needs from it: the "-log" option of the first instance
 * and the files that a second start hands to the primary. Paths found by secondaryStartPaths are
 * joined by line breaks. This is why withoutLineBreaks removes names that hold one.
 * handOverMessages splits the paths into messages within the channel's frame limit, and each
 * message goes through SingleApplication::sendMessage. The receiving side turns each message back
 * into file URLs with handedOverUrls. A failed send is reported on standard error and as a desktop
 * notification, with the count of files that did get through.
 */
#include "app/StartupArguments.h"

#include "app/FileNames.h"
#include "app/Logging.h"
#include "app/SingleApplication.h"
#include "app/SingleApplication_p.h"
#include "platform/DesktopNotification.h"

#include <QFileInfo>

#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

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
    // indexOf finds only the first exact match, so "-LOG" or "-log=out.txt" does not count as the
    // option.
    const qsizetype at = arguments.indexOf(logOption);
    if (at < 0)
        return option;
    option.requested = true;
    // Example: {"-log", "-v"} requests the default file because "-v" starts with "-", while
    // {"-log", "out.txt"} sets the path out.txt.
    if (at + 1 < arguments.size() && !arguments.at(at + 1).startsWith(QLatin1Char('-')))
        option.path = arguments.at(at + 1);
    return option;
}

QList<QByteArray> undecodableArguments(int argc, char **argv)
{
    QList<QByteArray> names;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        struct stat st;
        // Only names that are not valid UTF-8 and that stat() finds as a regular file or folder
        // are kept. stat follows links, so a link to a file counts as a file.
        if (filenames::isValidUtf8(argument) || ::stat(argument.constData(), &st) != 0
            || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            continue;
        // Absolute, as the names handed over are; the working folder is taken as bytes too.
        QByteArray absolute = argument;
        if (!absolute.startsWith('/')) {
            char folder[PATH_MAX];
            // When getcwd fails, the relative name is kept as it is.
            if (::getcwd(folder, sizeof(folder)))
                absolute = QByteArray(folder) + '/' + argument;
        }
        names << absolute;
    }
    return names;
}

QStringList secondaryStartPaths(const QStringList &arguments)
{
    QStringList paths;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // The argument after "-log" is skipped only when the log would take it as its path.
        // Otherwise the next round tests it as a file like any other argument.
        if (argument == logOption) {
            // What the log refuses (an image, a folder, a file of the user's) is no log path.
            if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-'))
                && logFileRefusal(arguments.at(i + 1)).isEmpty())
                ++i;
            continue;
        }
        if (argument.isEmpty())
            continue;
        // Any other option is skipped, but a file named like one ("-leading.jpg") is a file.
        const QFileInfo info(argument);
        // Missing names and other kinds of entries, such as devices or sockets, are dropped.
        // absoluteFilePath resolves a relative name against this process's working folder.
        if (info.exists() && (info.isFile() || info.isDir()))
            paths << info.absoluteFilePath();
    }
    return paths;
}

QByteArray handOverMessage(const QStringList &paths)
{
    return paths.join(QLatin1Char('\n')).toUtf8();
}

QStringList withoutLineBreaks(const QStringList &paths)
{
    QStringList kept;
    for (const QString &path : paths) {
        if (!path.contains(QLatin1Char('\n'))) {
            kept << path;
            continue;
        }
        QString shown = path;
        // The break is shown as the two characters \n, so that the error stays on one line.
        shown.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        std::fprintf(stderr, "%s: skipped a name holding a line break, which cannot be handed over: %s\n",
                     qPrintable(QCoreApplication::applicationName()), shown.toLocal8Bit().constData());
    }
    return kept;
}

QList<QByteArray> handOverMessages(const QStringList &paths, qsizetype maxBytes)
{
    QList<QByteArray> messages;
    QByteArray current;
    for (const QString &path : paths) {
        const QByteArray line = path.toUtf8();
        // A new message starts when the separator plus this line would go past maxBytes. Example
        // with maxBytes 10: "abcd" then "efgh" gives 4+1+4=9, so both stay together. A third line
        // "ij" would make 12, so "abcd\nefgh" is closed and "ij" starts the next message. A single
        // line longer than maxBytes still forms a message of its own.
        if (!current.isEmpty() && current.size() + 1 + line.size() > maxBytes) {
            messages << current;
            current.clear();
        }
        if (!current.isEmpty())
            current += '\n';
        current += line;
    }
    // With no paths, this yields one empty message, so handOverPathsToPrimary still sends once.
    if (!current.isEmpty() || messages.isEmpty())
        messages << current;
    return messages;
}

QList<QUrl> handedOverUrls(const QByteArray &message)
{
    QList<QUrl> urls;
    // Empty lines are skipped, so an empty message gives no URLs.
    for (const QString &part : QString::fromUtf8(message).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (part.startsWith(QLatin1Char('/')))
            urls.append(QUrl::fromLocalFile(part));
    }
    return urls;
}

namespace {

void reportFailedHandOver(SingleApplication::SendFailure failure, int timeoutMs, qsizetype sent, qsizetype total)
{
    const QByteArray name = QCoreApplication::applicationName().toLocal8Bit();
    // Rounds up to whole seconds: 3000 ms reads as 3 and 2500 ms also reads as 3.
    const int seconds = (timeoutMs + 999) / 1000;
    QByteArray cause;
    switch (failure) {
    case SingleApplication::SendFailure::NotConnected:
        cause = "another instance is running but did not accept a connection within " + QByteArray::number(seconds)
            + " seconds";
        break;
    case SingleApplication::SendFailure::Closed:
        cause = "another instance is running but closed the connection before it took the files";
        break;
    case SingleApplication::SendFailure::None:
    case SingleApplication::SendFailure::TimedOut:
        cause = "another instance is running but did not accept the files within " + QByteArray::number(seconds)
            + " seconds";
        break;
    }
    // sent is the number of files in messages the primary acknowledged before the failure.
    const QByteArray outcome = sent == 0 ? QByteArray("nothing was handed over")
                                         : QByteArray::number(sent) + " of " + QByteArray::number(total)
            + " files were handed over, the rest was not";
    std::fprintf(stderr, "%s: %s; %s.\n", name.constData(), cause.constData(), outcome.constData());
    // Started from a desktop, nobody reads standard error.
    QByteArray sentence = cause + "; " + outcome + ".";
    // Capitalizes the first letter for the notification ("another" becomes "Another"); the line on
    // standard error keeps the lower-case form.
    sentence[0] = char(QChar::toUpper(uint(uchar(sentence.at(0)))));
    platform::showDesktopNotification(QCoreApplication::applicationName(), QString::fromUtf8(sentence));
}

} // namespace

int handOverToPrimary(SingleApplication &application, const QByteArray &message, int timeoutMs)
{
    if (application.sendMessage(message, timeoutMs, SingleApplication::ReturnAfterAck))
        return 0;
    // A single raw message carries no file count, so the report says nothing was handed over.
    reportFailedHandOver(application.lastSendFailure(), timeoutMs, 0, 0);
    return 1;
}

int handOverPathsToPrimary(SingleApplication &application, const QStringList &paths, int timeoutMs)
{
    // Capping each message at maxFrameLength keeps it within what the primary accepts as one
    // frame.
    const QList<QByteArray> messages = handOverMessages(paths, InstanceChannel::maxFrameLength);
    qsizetype sent = 0;
    for (const QByteArray &message : messages) {
        if (!application.sendMessage(message, timeoutMs, SingleApplication::ReturnAfterAck)) {
            reportFailedHandOver(application.lastSendFailure(), timeoutMs, sent, paths.size());
            return 1;
        }
        // Counts the paths in a message by its line breaks: a message of three lines adds 3, and
        // the empty message for no paths adds 0.
        sent += message.isEmpty() ? 0 : message.count('\n') + 1;
    }
    return 0;
}

} // namespace startup
