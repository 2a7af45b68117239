#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

class SingleApplication;

// The start-up's handling of the command line: the "-log" option of the first instance and the
// hand-over of a second start's files to the first. Main thread.
namespace startup {

// Arguments after the program path, decoded from UTF-8 (the "-log" scan) or from the local 8-bit
// encoding (a second start's file names).
QStringList argumentsFromUtf8(int argc, char **argv);
QStringList argumentsFromLocal8Bit(int argc, char **argv);

struct LogOption
{
    bool requested = false;
    QString path; // empty: the default file
};

// The first "-log" (case-sensitive) and the argument after it when that does not start with "-".
LogOption findLogOption(const QStringList &arguments);

// The arguments after the program path that name an existing file or folder by a name that is
// not valid UTF-8: the decoded arguments cannot name it (see FileNames.h).
QList<QByteArray> undecodableArguments(int argc, char **argv);

// The absolute paths of the existing files and folders named in arguments, skipping "-log" with
// its path and every other option; an argument starting with "-" that names an existing file or
// folder is taken as one, and so is the argument after "-log" that the log refuses (an image, a
// folder, any file that is no log).
QStringList secondaryStartPaths(const QStringList &arguments);

// The paths joined with "\n", UTF-8, without a trailing newline; empty for no paths.
QByteArray handOverMessage(const QStringList &paths);

// The paths without those holding a line break, each skipped with a line on standard error: the
// message separates paths by line breaks, so such a name would arrive as two other names.
QStringList withoutLineBreaks(const QStringList &paths);

// The hand-over of paths as messages of at most maxBytes each, every one whole lines; one empty
// message for no paths. A list too large for one frame goes as several on the same connection.
QList<QByteArray> handOverMessages(const QStringList &paths, qsizetype maxBytes);

// The files of one received message: every line that is an absolute path, as a file URL. Other
// lines are dropped: a relative one would be taken against the receiver's working folder.
QList<QUrl> handedOverUrls(const QByteArray &message);

// Time a second start gives the primary to accept the connection and the init message, and then
// again to acknowledge the message: a primary that is still starting up gets the connection
// retried every few milliseconds until it answers.
inline constexpr int handOverTimeoutMs = 3000;

// Hands message to the primary and returns the process's exit status: 0 once the primary has
// acknowledged it; otherwise an error line on standard error that names the cause and 1, so that
// files given to a second start are never lost silently.
int handOverToPrimary(SingleApplication &application, const QByteArray &message,
                      int timeoutMs = handOverTimeoutMs);

// Hands paths over as handOverMessages under the channel's frame limit, one after another on
// the same connection, each acknowledged within timeoutMs.
int handOverPathsToPrimary(SingleApplication &application, const QStringList &paths,
                           int timeoutMs = handOverTimeoutMs);

} // namespace startup
