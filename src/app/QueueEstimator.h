#pragma once

#include "app/ApplicationViewer.h"
#include "engine/SettingsSnapshot.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

class CompressionEngine;
class ImageSettings;
class ImagesModel;
class ImagesSortFilterModel;

// The expected output size of every waiting row under the current settings, measured on the
// file itself at output scale, and the ratio of output to source size that stands for the queue.
// One task per file on the shared estimate pool, so at most two files are decoded at once:
// the rows on screen first, then rows spread over the queue's sizes, then the rest in list
// order. A row's figure goes to its ImageSettings::estimatedSize. While a batch runs, only the
// rows the ratio still needs are measured; the others after the batch.
// Main thread only; the tasks touch no QObject and post their figures back.
class QueueEstimator : public QObject
{
    Q_OBJECT

public:
    // What the rows are measured for. Requests for the same settings share their figures.
    struct Request
    {
        QString format; // normalised; empty for each file's own format
        int compressionMode = 0;
        int quality = 0;
        int optimizationLevel = 0;
        // Its mode and target values are those of the request.
        SettingsSnapshot snapshot;
        // The ratio a target mode decides by itself (the target-size sentinel, a percentage), sent
        // for the rows without a figure in place of a measured one; 0 in the other modes.
        double modeRatio = 0;
    };

    // How many groups of rows alike (one source format, similar sizes) the queue is split into
    // for the ratio; one row of each is measured before the first ratio.
    static constexpr int kSizeGroups = 6;

    // `generation` is the controller's estimate generation: the tasks stop when it moves on.
    QueueEstimator(ImagesModel *model, ImagesSortFilterModel *sortModel, CompressionEngine *engine,
                   std::shared_ptr<ApplicationViewer::BackgroundState> state,
                   std::shared_ptr<std::atomic_int> generation, QObject *parent = nullptr);
    ~QueueEstimator() override;

    // Measures the rows for these settings; the figures of other settings go first. ratioReady
    // follows, inside the call when the rows measured already answer for the queue (1.0 at
    // once for a queue with nothing to measure).
    void request(const Request &request);
    // Drops every figure and measures nothing until the next request.
    void stop();
    // Rows first .. first + count - 1 of the sorted view are on screen: they are measured next.
    // Starts nothing by itself.
    void setVisibleRows(int first, int count);
    // Nothing is measured or waits to be, and the last ratio is out. For tests.
    bool settled();

signals:
    // Output size / source size at output scale over the waiting rows: each measured row by its
    // figure, the others by their pixels (else their bytes) at the rate of the rows measured in
    // their group. Emitted once every group has a measured row, then again as more are measured,
    // at most twice a second, and less often where forming and showing it take long.
    void ratioReady(double ratio);

private:
    struct Figure
    {
        qint64 originalSize = 0; // the item's size when measured
        qint64 output = 0;       // expected output bytes
        double base = 0;         // the file size times the resize's share of pixels
        double pixels = 0;       // of the output
        qint64 target = 0;       // the size a target mode aims at
        QString error;           // why the batch will fail the file; no output then
    };

    void invalidate();
    void pump();
    ImageSettings *next();
    void rebuildOrder();
    QList<ImageSettings *> listOrder() const;
    QList<ImageSettings *> waitingRows() const;
    // The waiting rows the ratio stands for: those not foretold to fail.
    QList<ImageSettings *> ratioRows() const;
    // The item's figure when it was measured on its file as it is; null otherwise.
    const Figure *figureOf(const ImageSettings *item) const;
    // The middle row of the first group of rows alike with no row measured or being measured.
    ImageSettings *unansweredGroupRow() const;
    void take(const QString &path, int generation, const Figure &figure, bool cancelled);
    bool currentRatio(double *ratio) const;
    void sendRatio();
    bool isWaiting(const ImageSettings *item) const;

    ImagesModel *m_model;
    ImagesSortFilterModel *m_sortModel;
    CompressionEngine *m_engine;
    std::shared_ptr<ApplicationViewer::BackgroundState> m_state;
    std::shared_ptr<std::atomic_int> m_generation;
    bool m_active = false;
    QString m_key;
    Request m_request;
    QHash<QString, Figure> m_figures;
    QSet<QString> m_inFlight;
    QList<QPointer<ImageSettings>> m_visible;
    QList<QPointer<ImageSettings>> m_order;
    qsizetype m_cursor = 0;
    bool m_orderDirty = true;
    bool m_ratioSent = false;
    QTimer m_tick;
};
