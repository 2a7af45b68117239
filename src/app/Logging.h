#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

class QSettings;

// Where the program's messages go. A normal run sends warning, critical, fatal and informational
// messages to standard error and drops debug messages; log mode appends every message, debug
// included, to a file as "hh:mm:ss.zzz: " + level prefix + text, flushed line by line.

// Categories with every level enabled; log mode also switches their debug rules on.
const QLoggingCategory &lcApp();
const QLoggingCategory &lcCompression();
const QLoggingCategory &lcCodecs();
const QLoggingCategory &lcModel();
const QLoggingCategory &lcPreview();

// Handler of normal runs: any thread, no lock; each message gets its own stream on stderr.
void releaseMessageOutput(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Handler of log mode: any thread; formats without a lock, writes under the log mutex.
void logModeMessageOutput(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Writes one time-stamped line to the log file and flushes it. The caller serialises.
void writeLogLine(const QString &text);

// Enters log mode with the file at path (empty: a time-stamped file on the desktop). Does nothing
// while log mode is on; a file that cannot be opened leaves the normal output with a warning.
// Only a new file, an empty one named as a log (".log") or an earlier log of this program is
// written: a link, a folder, a pipe, a device, a name with an image suffix or any other existing
// file is refused with a warning, and the program runs without a log.
// Main thread, during start-up.
void startLogMode(const QString &path);

// Why startLogMode would refuse path ("it is a folder", "it is not a log file", ...); empty when it
// would write there (a path it cannot open for another reason included). Reads at most the
// first bytes of an existing regular file, never blocking on what is not one.
QString logFileRefusal(const QString &path);

// Whether log mode is on (the log file is open).
bool logModeActive();

// The default log file: the desktop folder (created when missing, else the home folder) +
// "/" + application name + "_" + now as "yyyy-MM-dd_hh.mm.ss" + ".log".
QString defaultLogFilePath(const QDateTime &now);

// The settings dump of the log header: "key : value" for every key of settings, leaving out
// system keys, byte values, empty texts, the usage identifier and secret-like keys.
QStringList settingsDumpLines(const QSettings &settings);
