#pragma once

// Batches through CompressionEngine as the program runs them: the queue holds the sources, the
// engine's coordinator encodes them one after another on its own thread and its writers put them
// on disk. What each item cost comes from the engine's item probe, on the threads that did the
// work; page faults are those of the coordinator's thread alone.

#include "engine/CompressionEngine.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace enginebatch {

struct Settings
{
    int mode = 0;
    int outputFormat = 0;
    int quality = 80;
    int optimizationLevel = 1;
    qint64 targetFileSize = 0; // bytes, for the target-size mode; 0 keeps the settings' default
};

struct Item
{
    QString source;
    QString output;       // empty when the item failed
    QString error;
    QString sha256;       // of the output file, lower-case hex
    qint64 rawRgbaBytes = 0; // width x height x 4 of the source
    qint64 hashNs = 0;
    CompressionEngine::StageTimes stages;
    qint64 writeNs = 0;
    long minorFaults = -1; // coordinator thread, from taking the item to the end of its encoding
};

struct Report
{
    bool finished = false; // every item succeeded
    double wallSeconds = 0;
    QList<Item> items;     // in the order the coordinator took them
    qint64 largestRawRgbaBytes = 0;
    double peakMiB = -1;       // highest resident set during the batch
    double peakGrowthMiB = -1; // the same less the resident set before the batch
    double savedPercent = 0;   // the engine's savings of the batch
};

// Runs one batch over the sources into outputDir (a folder of its own, so that no earlier run's
// cache entry applies). With measurePeak the process first hands its free heap back and resets
// the kernel's peak resident mark, so the growth is the batch's own.
Report runBatch(const QStringList &sources, const Settings &settings, const QString &outputDir, bool measurePeak);

// One line per item: stage times in milliseconds, the coordinator's page faults against the raw
// size, the output's hash.
void printItems(const char *row, const Report &report);

QString sha256OfFile(const QString &path);

// A batch of one source cancelled while its item is in work.
struct CancelReport
{
    bool cancelled = false;          // cancel() came while the item was in work
    double itemMsAtCancel = 0;       // from the item being taken to cancel()
    double cancelToFinishedMs = -1;  // from cancel() to the engine's finished()
    double finishedToIdleMs = -1;    // from finished() until the engine, destroyed, had let go of every thread
    int status = -1;                 // of the item after the batch (ImageSettings::Status)
    bool outputWritten = false;      // anything but the source in the output folder
};

// Runs one batch over source into outputDir and calls cancel() cancelAfterMs after the
// coordinator took the item.
CancelReport runCancelledBatch(const QString &source, const Settings &settings, const QString &outputDir,
                               int cancelAfterMs);

// Kilobytes of a "Name:   123 kB" line of /proc/self/status (VmRSS, VmHWM); -1 when missing.
qint64 statusKiB(const char *name);
// Hands the free heap back and resets the kernel's peak resident mark (VmHWM); false when the
// mark could not be reset.
bool resetPeak();

} // namespace enginebatch
