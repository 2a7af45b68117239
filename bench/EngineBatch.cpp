/*
 * Drives CompressionEngine over an ImagesModel the way a real batch runs and records what each
 * item cost. runBatch fills the three settings groups, queues the sources and installs an item
 * probe whose callbacks run on the engine's threads and write into shared hashes under one mutex.
 * It then blocks in an event loop until finished() and reads each item's status, output path and
 * hash back from the model. runCancelledBatch does the same for one source, but starts a
 * single-shot timer when the item is taken and cancels the engine when the timer fires, timing
 * cancel, finish and teardown. statusKiB and resetPeak read and reset the process's resident-set
 * figures in /proc for the peak measurement, and printItems writes one line per item.
 */
#include "EngineBatch.h"

#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QMutex>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <memory>

namespace enginebatch {

namespace {

// Minor page faults of the calling thread only (RUSAGE_THREAD, Linux); -1 when getrusage fails.
// The probe subtracts the sample taken at started from the one taken at encoded.
long threadMinorFaults()
{
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return -1;
    return usage.ru_minflt;
}

// Nanoseconds to milliseconds: 2,500,000 ns gives 2.5.
double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

} // namespace

qint64 statusKiB(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The first line starting with name wins: "VmRSS:   123456 kB" trims to "123456 kB" and yields
    // 123456. A matching line with no number yields 0, since toLongLong returns 0 then.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(qsizetype(qstrlen(name))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

bool resetPeak()
{
#ifdef __GLIBC__
    // Hands free glibc heap back to the system so the starting resident set is low; only the
    // clear_refs write decides the result.
    malloc_trim(0);
#endif
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to clear_refs resets VmHWM to the current resident set; true only when the one
    // byte was written.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

QString sha256OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The hash reads the file from the device, so large outputs are not loaded whole; an
    // unreadable file gives an empty string, which printItems shows as -.
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

namespace {

// The settings groups of a batch: settings as given, no metadata kept, outputs into outputDir.
void applySettings(const Settings &settings, const QString &outputDir, CompressionSettings *compression,
                   OutputSettings *output)
{
    // The Settings ints are cast straight to the engine's enums, so they must hold values of those
    // enums.
    compression->setCompressionMode(CompressionSettings::CompressionMode(settings.mode));
    compression->setOutputFormat(CompressionSettings::OutputFormat(settings.outputFormat));
    compression->setQuality(settings.quality);
    compression->setOptimizationLevel(settings.optimizationLevel);
    compression->setKeepMetadata(false);
    // Zero or a negative size leaves the engine's default target in place.
    if (settings.targetFileSize > 0)
        compression->setTargetFileSize(settings.targetFileSize);
    // The output folder is created up front; mkpath also succeeds when it already exists.
    QDir().mkpath(outputDir);
    output->setDirPath(outputDir);
}

} // namespace

Report runBatch(const QStringList &sources, const Settings &settings, const QString &outputDir, bool measurePeak)
{
    Report report;
    CompressionSettings compression;
    ResizeSettings resize;
    OutputSettings output;
    applySettings(settings, outputDir, &compression, &output);

    ImagesModel model;
    QList<QUrl> urls;
    for (const QString &source : sources)
        urls.append(QUrl::fromLocalFile(source));
    model.insertImages(0, urls, {});

    QMutex mutex;
    QHash<QString, Item> items;
    QStringList order;
    QHash<QString, long> faultsAtStart;
    for (const QString &source : sources) {
        Item item;
        item.source = source;
        // Only the header is read for the size: 4000 x 3000 gives 48,000,000 raw RGBA bytes, the
        // yardstick for the fault figures.
        const QSize size = QImageReader(source).size();
        item.rawRgbaBytes = qint64(size.width()) * size.height() * 4;
        report.largestRawRgbaBytes = std::max(report.largestRawRgbaBytes, item.rawRgbaBytes);
        items.insert(source, item);
    }

    CompressionEngine engine;
    engine.setModel(&model);
    engine.setSettings(&compression, &resize, &output);
    CompressionEngine::ItemProbe probe;
    // Called on the engine's thread when an item is taken; the fault sample is taken before the
    // lock, and order records the start sequence.
    probe.started = [&](const QString &path) {
        const long faults = threadMinorFaults();
        QMutexLocker lock(&mutex);
        faultsAtStart.insert(path, faults);
        order.append(path);
    };
    probe.encoded = [&](const QString &path, qint64 hashNs, const CompressionEngine::StageTimes &stages) {
        const long faults = threadMinorFaults();
        QMutexLocker lock(&mutex);
        Item &item = items[path];
        item.hashNs = hashNs;
        item.stages = stages;
        // Faults from started to encoded: 12,000 minus 500 gives 11,500. A path with no started
        // entry counts from 0.
        item.minorFaults = faults - faultsAtStart.value(path);
    };
    probe.written = [&](const QString &path, qint64 writeNs) {
        QMutexLocker lock(&mutex);
        items[path].writeNs = writeNs;
    };
    engine.setItemProbe(probe);

    QEventLoop loop;
    QObject::connect(&engine, &CompressionEngine::finished, &loop, &QEventLoop::quit);
    QList<int> rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows.append(row);

    // before stays 0 when the mark could not be reset, and then the peak figures stay at -1.
    qint64 before = 0;
    if (measurePeak && resetPeak())
        before = statusKiB("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    // The clock runs from this call until finished() ends loop.exec().
    engine.compressIndices(rows);
    loop.exec();
    report.wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    if (measurePeak && before > 0) {
        const qint64 peak = statusKiB("VmHWM:");
        if (peak > 0) {
            // VmHWM 350,000 KiB with 200,000 before gives peakMiB 341.8 and peakGrowthMiB 146.5.
            report.peakMiB = double(peak) / 1024.0;
            report.peakGrowthMiB = double(peak - before) / 1024.0;
        }
    }
    report.savedPercent = engine.totalSavingsPercent();

    for (int row = 0; row < model.rowCount(); ++row) {
        const ImageSettings *image = model.get(row);
        // Model rows map back to items by the source's local path, the same key the probe used.
        Item &item = items[image->source().toLocalFile()];
        if (image->status() == ImageSettings::Done) {
            item.output = image->outputPath();
            item.sha256 = sha256OfFile(item.output);
        } else {
            item.error = image->errorMessage();
        }
    }
    report.finished = engine.succeededCount() == sources.size();
    // Items appear in start order; an item the coordinator never took is not in report.items.
    for (const QString &path : std::as_const(order))
        report.items.append(items.value(path));
    return report;
}

CancelReport runCancelledBatch(const QString &source, const Settings &settings, const QString &outputDir,
                               int cancelAfterMs)
{
    CancelReport report;
    CompressionSettings compression;
    ResizeSettings resize;
    OutputSettings output;
    applySettings(settings, outputDir, &compression, &output);

    ImagesModel model;
    model.insertImages(0, {QUrl::fromLocalFile(source)}, {});

    // Held in a unique_ptr so it can be destroyed at a chosen moment and its teardown timed.
    auto engine = std::make_unique<CompressionEngine>();
    engine->setModel(&model);
    engine->setSettings(&compression, &resize, &output);

    QElapsedTimer clock;
    QElapsedTimer itemClock;
    qint64 cancelledAtNs = -1;
    qint64 finishedAtNs = -1;
    QTimer cancelTimer;
    cancelTimer.setSingleShot(true);
    cancelTimer.setTimerType(Qt::PreciseTimer);
    // The engine is the context object, so the slot runs on the main thread; a timeout after the
    // engine has stopped records nothing and does not cancel.
    QObject::connect(&cancelTimer, &QTimer::timeout, engine.get(), [&] {
        if (!engine->isRunning())
            return;
        report.itemMsAtCancel = double(itemClock.nsecsElapsed()) / 1e6;
        cancelledAtNs = clock.nsecsElapsed();
        engine->cancel();
    });
    // The coordinator's call comes from its own thread: the timer starts on this one.
    CompressionEngine::ItemProbe probe;
    probe.started = [&](const QString &) {
        // With the timer as context the functor is queued to the main thread, where the timer
        // lives; both the item clock and the timer start there together.
        QMetaObject::invokeMethod(&cancelTimer, [&] {
            itemClock.start();
            cancelTimer.start(cancelAfterMs);
        });
    };
    engine->setItemProbe(probe);

    QEventLoop loop;
    QObject::connect(engine.get(), &CompressionEngine::finished, &loop, [&] {
        finishedAtNs = clock.nsecsElapsed();
        loop.quit();
    });
    clock.start();
    engine->compressIndices({0});
    loop.exec();
    // Stopped so a timeout still pending after finished() cannot fire later.
    cancelTimer.stop();
    // Without a recorded cancel, cancelToFinishedMs stays -1.
    report.cancelled = cancelledAtNs >= 0;
    if (report.cancelled)
        report.cancelToFinishedMs = double(finishedAtNs - cancelledAtNs) / 1e6;
    report.status = model.get(0)->status();
    engine.reset();
    // Measured after destruction, so the engine's teardown is included.
    report.finishedToIdleMs = double(clock.nsecsElapsed() - finishedAtNs) / 1e6;
    // Hidden and system entries count too, so any file left in the folder sets outputWritten.
    const QFileInfoList written = QDir(outputDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    report.outputWritten = !written.isEmpty();
    return report;
}

void printItems(const char *row, const Report &report)
{
    for (const Item &item : report.items) {
        // Faults are converted at 4096 bytes a page: 11,500 faults are 47,104,000 bytes, 44.9 MiB,
        // 98.1 % of a 48,000,000-byte raw image.
        const double faultBytes = double(item.minorFaults) * 4096.0;
        // Only the first 16 hex digits of the hash are printed, - when there is none; a failed
        // item's error is appended in brackets.
        std::printf("%s: %s: hash %.0f, decode %.0f, prepare %.0f, encode %.0f, optimise %.0f, write %.0f ms; "
                    "coordinator faults %ld (%.1f MiB, %.1f %% of raw RGBA); sha256 %s%s\n",
                    row, qPrintable(QFileInfo(item.source).fileName()), ms(item.hashNs), ms(item.stages.decodeNs),
                    ms(item.stages.prepareNs), ms(item.stages.encodeNs), ms(item.stages.optimizeNs), ms(item.writeNs),
                    item.minorFaults, faultBytes / 1048576.0,
                    item.rawRgbaBytes > 0 ? 100.0 * faultBytes / double(item.rawRgbaBytes) : 0.0,
                    item.sha256.isEmpty() ? "-" : qPrintable(item.sha256.left(16)),
                    item.error.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + item.error + QLatin1Char(')')));
    }
    // Flushed so each batch's lines show before later output, even when stdout is buffered.
    std::fflush(stdout);
}

} // namespace enginebatch
