#include "app/QueueEstimator.h"

#include "app/PreviewEncoding.h"
#include "codecs/ImageCodecs.h"
#include "codecs/MemoryBudget.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/ImagesSortFilterModel.h"
#include "platform/SourceFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

using PreviewEncoding::estimatePool;
using PreviewEncoding::scaledSize;

namespace {

// One task per pool thread: each holds one decoded file at a time.
constexpr int kParallelFiles = 2;
// Below the preview's refinements, which share the pool and are waited for on screen.
constexpr int kTaskPriority = -1;
constexpr int kRatioIntervalMs = 500;
// The refinements keep the main thread at most this many times longer idle than busy with them:
// forming the ratio, and what the interface does with it, grow with the queue.
constexpr int kRatioIdleFactor = 20;

// One file's expected output and its size at output scale (the file size times the resize's
// share of pixels), in bytes, and its output's pixels; or the error the batch will end it with.
struct SampleMeasure
{
    qint64 output = 0;
    double base = 0;
    double pixels = 0; // of the output
    qint64 target = 0; // the size a target mode aims at
    QString error;
    bool cancelled = false;
};

// Everything measuring one file works from; copied into the task.
struct RowJob
{
    QString path;
    qint64 sourceFileSize = 0;
    QString format;
    bool isConversion = false;
    int quality = 0;
    int compressionMode = 0;
    int optimizationLevel = 0;
    SettingsSnapshot snapshot;
    // The engine's memory budget of one image: a file the batch would refuse is not decoded here.
    qint64 memoryBudget = 0;
    int generation = 0;
    std::shared_ptr<std::atomic_int> counter;
    std::shared_ptr<ApplicationViewer::BackgroundState> state;
    // Main thread: takes the measure.
    std::function<void(const SampleMeasure &)> deliver;

    bool holds() const { return counter->load() == generation; }
};


// The size of the unchanged file's bytes after the engine's byte-level pass; -1 when the
// measurement was cancelled.
qint64 unchangedSize(const RowJob &job, const std::function<bool()> &cancelled)
{
    QByteArray bytes;
    SourceFile::readFile(job.path, &bytes);
    if (bytes.isEmpty() || job.format.size() != 3)
        return job.sourceFileSize;
    if (job.format == QLatin1String("png"))
        return ImageCodecs::estimatePostOptimizedPngSize(bytes, job.optimizationLevel, 1.0, cancelled);
    if (job.format == QLatin1String("jpg")) {
        const QByteArray optimized = ImageCodecs::optimizeJpegLossless(bytes, true);
        return optimized.isEmpty() ? job.sourceFileSize : optimized.size();
    }
    return job.sourceFileSize;
}

// Measures one file the way the preview measures its figure: the engine's resize, then the whole
// output or its tiles encoded the way the mode would, and what the engine's rules make of that
// encoding. A file the batch's own checks refuse (its decode under the batch's memory budget, the
// target modes' budget) is foretold as failing, with the batch's message.
SampleMeasure measureSample(const RowJob &job)
{
    SampleMeasure measure;
    const auto cancelled = [&job] { return !job.holds(); };
    const int orientation = ImageCodecs::readExifOrientation(job.path);
    MemoryBudget memory;
    memory.maxBytes = job.memoryBudget;
    memory.afterDecode = [&job, orientation](const QSize &size, QImage::Format format) {
        return CompressionEngine::pipelineMemory(job.path, job.snapshot, size, format, orientation, false);
    };
    // A file of several pictures is refused by the engine, or kept as it is, never decoded here.
    const ImageFrames pictures = ImageCodecs::readImageFrames(job.path);
    if (pictures.several()) {
        const bool mayKeep = CompressionEngine::keepsSourceBytes(job.snapshot, job.isConversion, false);
        measure.base = double(job.sourceFileSize);
        measure.error = CompressionEngine::lostPicturesError(job.path, pictures, mayKeep);
        if (measure.error.isEmpty()) {
            const CompressionEngine::Promise promise = CompressionEngine::promiseFor(
                job.path, job.format, job.snapshot, job.sourceFileSize, false, job.sourceFileSize, true);
            measure.output = promise.size;
            measure.target = promise.target;
        }
        return measure;
    }
    QString error;
    const QImage decoded = ImageCodecs::loadImage(job.path, &error, memory);
    if (!job.holds()) {
        measure.cancelled = true;
        return measure;
    }
    QSize size = decoded.size();
    if (orientation > 4)
        size.transpose();
    const bool resized = !decoded.isNull() && CompressionEngine::resizeApplies(size, job.snapshot);
    measure.base = double(job.sourceFileSize);
    measure.pixels = double(size.width()) * size.height();
    const int mode = job.compressionMode;
    if (decoded.isNull()) {
        measure.error = CompressionEngine::decodeErrorText(error);
        return measure;
    }
    const bool targetMode = mode == CompressionSettings::TargetSize || mode == CompressionSettings::TargetPercent;
    const qint64 budget
        = targetMode ? CompressionEngine::targetBudget(job.path, job.format, job.sourceFileSize, job.snapshot) : 0;
    if (targetMode && budget <= 0) {
        measure.error = CompressionEngine::targetTooSmallText();
        return measure;
    }

    qint64 output = job.sourceFileSize;
    bool passedThrough = true;
    if (mode == CompressionSettings::Lossless && !job.isConversion && !resized) {
        output = unchangedSize(job, cancelled);
        if (output < 0) {
            measure.cancelled = true;
            return measure;
        }
    } else {
        // The rows apply their own resize scale to the ratio: the output's pixels are measured,
        // and the ratio is taken against the file size times that scale.
        QImage working = decoded;
        if (resized) {
            const QImage upright = orientation > 1 ? ImageCodecs::applyExifOrientation(decoded, orientation) : decoded;
            working = CompressionEngine::applyResize(upright, job.snapshot);
            measure.base = double(job.sourceFileSize) * double(qint64(working.width()) * working.height())
                           / double(qint64(upright.width()) * upright.height());
            measure.pixels = double(working.width()) * working.height();
        }
        const QImage picture = PreviewEncoding::sizeSample(working);
        if (!job.holds()) {
            measure.cancelled = true;
            return measure;
        }
        const qint64 picturePixels = qint64(picture.width()) * picture.height();
        const double pixelRatio = picturePixels > 0
                                      ? double(qint64(working.width()) * working.height()) / double(picturePixels)
                                      : 1.0;
        // The mode's encodings are the PNG writers' own output.
        const qint64 measured = PreviewEncoding::measureOutput(
            picture, pixelRatio, job.format, mode, job.quality, budget, job.optimizationLevel,
            [] { return PngEstimateHints{true, -1}; }, cancelled);
        if (measured < 0) {
            measure.cancelled = true;
            return measure;
        }
        // An encoder that gives nothing fails the item.
        if (measured == 0) {
            measure.error = CompressionEngine::tr("Failed to encode image");
            return measure;
        }
        output = measured;
        passedThrough = false;
    }
    const CompressionEngine::Promise promise = CompressionEngine::promiseFor(
        job.path, job.format, job.snapshot, job.sourceFileSize, resized, output, passedThrough);
    measure.output = promise.size;
    measure.target = promise.target;
    return measure;
}

// Shared pool: measures one file and posts its figure, unless shut-down has begun.
void runRowJob(const RowJob &job)
{
    if (!job.holds())
        return;
    const SampleMeasure measure = measureSample(job);
    QMutexLocker lock(&job.state->closeMutex);
    QCoreApplication *app = QCoreApplication::instance();
    if (job.state->closing || !app)
        return;
    QMetaObject::invokeMethod(
        app, [deliver = job.deliver, measure] { deliver(measure); },
        Qt::QueuedConnection);
}

QString localPath(const ImageSettings *item)
{
    return item->source().toLocalFile();
}

// The waiting rows in groups of one source format and similar sizes: each format gets its share
// of kSizeGroups (at least one group), its rows in order of size cut into groups of nearly equal
// count. Rows of one group compress alike.
QList<QList<ImageSettings *>> sizeGroups(const QList<ImageSettings *> &waiting)
{
    QMap<QString, QList<ImageSettings *>> byFormat;
    for (ImageSettings *item : waiting)
        byFormat[PreviewEncoding::normalizeFormat(QFileInfo(item->fileName()).suffix())].push_back(item);
    QList<QList<ImageSettings *>> groups;
    for (QList<ImageSettings *> &rows : byFormat) {
        std::stable_sort(rows.begin(), rows.end(), [](const ImageSettings *a, const ImageSettings *b) {
            return a->originalSize() < b->originalSize();
        });
        const qsizetype count = rows.size();
        const qsizetype share = std::clamp<qsizetype>(
            qsizetype(std::lround(double(QueueEstimator::kSizeGroups) * double(count) / double(waiting.size()))), 1,
            count);
        qsizetype begin = 0;
        for (qsizetype g = 1; g <= share; ++g) {
            const qsizetype end = count * g / share;
            groups.push_back(rows.mid(begin, end - begin));
            begin = end;
        }
    }
    return groups;
}

// An item's output as its image information tells it: its pixels (0 when unknown) and the share
// of the source's pixels the resize keeps (1 when unknown).
struct OutputScale
{
    double pixels = 0;
    double share = 1.0;
};

OutputScale outputScale(const ImageSettings *item, const SettingsSnapshot &snapshot)
{
    const ImageInfo &info = item->cachedImageInfo();
    QSize size(info.value(QStringLiteral("width")).toInt(), info.value(QStringLiteral("height")).toInt());
    if (size.isEmpty())
        return {};
    if (info.value(QStringLiteral("orientation")).toInt() >= 5)
        size.transpose();
    const double factor = std::min(1.0, CompressionEngine::resizeFactor(size, snapshot));
    return {double(size.width()) * size.height() * factor * factor, factor * factor};
}

// The key of what a figure depends on.
QString settingsKey(const QueueEstimator::Request &r)
{
    const SettingsSnapshot &s = r.snapshot;
    return QStringLiteral("%1|%2|%3|%4|%5|%6%7%8%9%10%11|%12|%13|%14|%15|%16")
        .arg(r.format)
        .arg(r.compressionMode)
        .arg(r.quality)
        .arg(r.optimizationLevel)
        .arg(s.outputFormat)
        .arg(int(s.keepMetadata))
        .arg(int(s.keepDateTime))
        .arg(int(s.keepCamera))
        .arg(int(s.keepGPS))
        .arg(int(s.keepCopyright))
        .arg(int(s.stripColorProfiles))
        .arg(int(s.resizeEnabled))
        .arg(s.resizeMode)
        .arg(s.resizeSize)
        .arg(s.targetFileSize)
        .arg(s.targetPercent);
}

} // namespace

QueueEstimator::QueueEstimator(ImagesModel *model, ImagesSortFilterModel *sortModel, CompressionEngine *engine,
                               std::shared_ptr<ApplicationViewer::BackgroundState> state,
                               std::shared_ptr<std::atomic_int> generation, QObject *parent)
    : QObject(parent), m_model(model), m_sortModel(sortModel), m_engine(engine), m_state(std::move(state)),
      m_generation(std::move(generation))
{
    m_tick.setSingleShot(true);
    m_tick.setInterval(kRatioIntervalMs);
    connect(&m_tick, &QTimer::timeout, this, &QueueEstimator::sendRatio);
    // The next row is picked from the new order; new rows are measured from the next request on
    // (the interface asks after every change of the queue).
    const auto reorder = [this] { m_orderDirty = true; };
    connect(m_model, &QAbstractItemModel::rowsInserted, this, reorder);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, reorder);
    connect(m_sortModel, &QAbstractItemModel::layoutChanged, this, reorder);
    // A cleared queue: what is still being measured belongs to none of its rows.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        if (m_model->count() == 0)
            invalidate();
        m_orderDirty = true;
    });
    // Rows a batch left Ready (a cancelled run, a selection) are measured after it; the rows the
    // ratio needs also while it runs.
    connect(m_engine, &CompressionEngine::runningChanged, this, [this] {
        m_orderDirty = true;
        pump();
    });
}

QueueEstimator::~QueueEstimator()
{
    ++*m_generation;
}

void QueueEstimator::invalidate()
{
    ++*m_generation;
    m_figures.clear();
    m_inFlight.clear();
    m_tick.stop();
    m_ratioSent = false;
    m_orderDirty = true;
    for (int row = 0; row < m_model->count(); ++row)
        if (ImageSettings *item = m_model->get(row))
            item->setEstimate(0, 0, QString());
}

void QueueEstimator::request(const Request &request)
{
    const QString key = settingsKey(request);
    if (!m_active || key != m_key) {
        invalidate();
        m_key = key;
        m_request = request;
        m_active = true;
    }
    m_ratioSent = false;
    m_tick.stop();
    sendRatio();
    pump();
}

void QueueEstimator::stop()
{
    invalidate();
    m_active = false;
    m_key.clear();
}

void QueueEstimator::setVisibleRows(int first, int count)
{
    m_visible.clear();
    for (int row = std::max(first, 0); row < first + count && row < m_sortModel->rowCount(); ++row)
        if (ImageSettings *item = m_sortModel->get(row))
            m_visible.push_back(item);
    m_orderDirty = true;
}

bool QueueEstimator::settled()
{
    return !m_active || (m_inFlight.isEmpty() && !m_tick.isActive() && m_ratioSent && !next());
}

bool QueueEstimator::isWaiting(const ImageSettings *item) const
{
    const ImageSettings::Status status = item->status();
    return (status == ImageSettings::Ready || status == ImageSettings::Pending) && item->originalSize() > 0
           && !localPath(item).isEmpty();
}

// The rows as the list shows them, then the rows its filter hides, in queue order.
QList<ImageSettings *> QueueEstimator::listOrder() const
{
    QList<ImageSettings *> items;
    QSet<const ImageSettings *> listed;
    for (int row = 0; row < m_sortModel->rowCount(); ++row)
        if (ImageSettings *item = m_sortModel->get(row)) {
            items.push_back(item);
            listed.insert(item);
        }
    if (items.size() < m_model->count())
        for (int row = 0; row < m_model->count(); ++row)
            if (ImageSettings *item = m_model->get(row); item && !listed.contains(item))
                items.push_back(item);
    return items;
}

void QueueEstimator::rebuildOrder()
{
    m_order.clear();
    m_cursor = 0;
    m_orderDirty = false;
    QSet<const ImageSettings *> seen;
    const auto add = [&](ImageSettings *item) {
        if (item && !seen.contains(item)) {
            seen.insert(item);
            m_order.push_back(item);
        }
    };
    for (const QPointer<ImageSettings> &item : std::as_const(m_visible))
        add(item.data());
    const QList<ImageSettings *> list = listOrder();
    QList<ImageSettings *> waiting;
    for (ImageSettings *item : list)
        if (isWaiting(item))
            waiting.push_back(item);
    // The middle row of each group, so that the first ratio spans the queue's formats and sizes.
    for (const QList<ImageSettings *> &group : sizeGroups(waiting))
        add(group.at((group.size() - 1) / 2));
    for (ImageSettings *item : list)
        add(item);
}

ImageSettings *QueueEstimator::next()
{
    if (m_orderDirty)
        rebuildOrder();
    while (m_cursor < m_order.size()) {
        ImageSettings *item = m_order.at(m_cursor).data();
        if (!item || !isWaiting(item)) {
            ++m_cursor;
            continue;
        }
        const QString path = localPath(item);
        if (m_inFlight.contains(path)) {
            ++m_cursor;
            continue;
        }
        if (const Figure *figure = figureOf(item)) {
            // Measured for a row of the same file that left the queue.
            item->setEstimate(figure->output, figure->target, figure->error);
            ++m_cursor;
            continue;
        }
        return item;
    }
    return nullptr;
}

void QueueEstimator::pump()
{
    // A batch keeps the machine busy: only the rows the queue's ratio still needs are measured
    // meanwhile, the others after it.
    if (!m_active)
        return;
    const bool batch = m_engine->isRunning();
    if (batch && m_ratioSent)
        return;
    while (m_inFlight.size() < kParallelFiles) {
        ImageSettings *item = batch ? unansweredGroupRow() : next();
        if (!item)
            return;
        if (!batch)
            ++m_cursor;
        RowJob job;
        job.path = localPath(item);
        job.sourceFileSize = item->originalSize();
        job.format = m_request.format.isEmpty()
                         ? CompressionEngine::determineOutputFormat(job.path, m_request.snapshot)
                         : m_request.format;
        job.isConversion = CompressionEngine::isFormatConversion(job.path, job.format);
        job.quality = m_request.quality;
        job.compressionMode = m_request.compressionMode;
        job.optimizationLevel = m_request.optimizationLevel;
        job.snapshot = m_request.snapshot;
        job.memoryBudget = m_engine->imageMemoryBudget();
        job.generation = m_generation->load();
        job.counter = m_generation;
        job.state = m_state;
        job.deliver = [estimator = QPointer<QueueEstimator>(this), path = job.path, generation = job.generation,
                       size = job.sourceFileSize](const SampleMeasure &measure) {
            if (estimator)
                estimator->take(path, generation,
                                Figure{size, measure.output, measure.base, measure.pixels, measure.target,
                                       measure.error},
                                measure.cancelled);
        };
        m_inFlight.insert(job.path);
        estimatePool()->start([job] { runRowJob(job); }, kTaskPriority);
    }
}

void QueueEstimator::take(const QString &path, int generation, const Figure &figure, bool cancelled)
{
    if (generation != m_generation->load())
        return;
    m_inFlight.remove(path);
    if (!cancelled) {
        m_figures.insert(path, figure);
        // The figure goes to every row of the file that is still the measured one.
        for (int row = 0; row < m_model->count(); ++row)
            if (ImageSettings *item = m_model->get(row); item && item->originalSize() == figure.originalSize && localPath(item) == path)
                item->setEstimate(figure.output, figure.target, figure.error);
        if (!m_ratioSent)
            sendRatio();
        else if (!m_tick.isActive())
            m_tick.start();
    }
    pump();
}

QList<ImageSettings *> QueueEstimator::waitingRows() const
{
    QList<ImageSettings *> waiting;
    for (int row = 0; row < m_model->count(); ++row)
        if (ImageSettings *item = m_model->get(row); item && isWaiting(item))
            waiting.push_back(item);
    return waiting;
}

QList<ImageSettings *> QueueEstimator::ratioRows() const
{
    QList<ImageSettings *> rows = waitingRows();
    rows.removeIf([this](const ImageSettings *item) {
        const Figure *figure = figureOf(item);
        return figure && !figure->error.isEmpty();
    });
    return rows;
}

const QueueEstimator::Figure *QueueEstimator::figureOf(const ImageSettings *item) const
{
    const auto figure = m_figures.constFind(localPath(item));
    return figure != m_figures.cend() && figure->originalSize == item->originalSize() ? &figure.value() : nullptr;
}

ImageSettings *QueueEstimator::unansweredGroupRow() const
{
    for (const QList<ImageSettings *> &group : sizeGroups(ratioRows())) {
        const bool answered = std::any_of(group.cbegin(), group.cend(), [this](const ImageSettings *item) {
            return figureOf(item) || m_inFlight.contains(localPath(item));
        });
        if (!answered)
            return group.at((group.size() - 1) / 2);
    }
    return nullptr;
}

bool QueueEstimator::currentRatio(double *ratio) const
{
    if (m_request.modeRatio != 0) {
        *ratio = m_request.modeRatio;
        return true;
    }
    const QList<ImageSettings *> waiting = ratioRows();
    if (waiting.isEmpty()) {
        *ratio = 1.0;
        return true;
    }
    double output = 0;
    double base = 0;
    for (const QList<ImageSettings *> &group : sizeGroups(waiting)) {
        double measuredOutput = 0;
        double measuredBase = 0;
        double measuredPixels = 0;
        double byPixels = 0; // unmeasured rows whose pixels are known: their pixels
        double byBytes = 0;  // the others: their bytes at output scale
        for (const ImageSettings *item : group) {
            if (const Figure *figure = figureOf(item)) {
                measuredOutput += double(figure->output);
                measuredBase += figure->base;
                measuredPixels += figure->pixels;
                continue;
            }
            const OutputScale scale = outputScale(item, m_request.snapshot);
            const double bytes = double(item->originalSize()) * scale.share;
            base += bytes;
            if (scale.pixels > 0)
                byPixels += scale.pixels;
            else
                byBytes += bytes;
        }
        // A group with no measured row yet: the queue is not answered for.
        if (measuredBase <= 0)
            return false;
        // Output follows the pixels more closely than the source's bytes: two files of one format
        // and size may hold very different numbers of pixels.
        output += measuredOutput + (measuredPixels > 0 ? measuredOutput / measuredPixels * byPixels : 0.0)
                  + measuredOutput / measuredBase * (byBytes + (measuredPixels > 0 ? 0.0 : byPixels));
        base += measuredBase;
    }
    *ratio = base > 0 ? output / base : 1.0;
    return true;
}

void QueueEstimator::sendRatio()
{
    QElapsedTimer clock;
    clock.start();
    double ratio = 1.0;
    if (!m_active || !currentRatio(&ratio))
        return;
    m_ratioSent = true;
    emit ratioReady(ratio);
    m_tick.setInterval(std::max<qint64>(kRatioIntervalMs, clock.elapsed() * kRatioIdleFactor));
}
