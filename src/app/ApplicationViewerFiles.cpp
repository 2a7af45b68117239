#include "app/ApplicationViewer.h"

#include "app/Logging.h"
#include "codecs/ImageCodecs.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace {

constexpr qsizetype kBatchSize = 200;

struct BatchEntry
{
    QUrl url;
    QString sourceRoot;
};

using Batch = QList<BatchEntry>;

} // namespace

void ApplicationViewer::addHandedOverFiles(const QList<QUrl> &urls)
{
    if (!m_addingFiles)
        m_handedOverUrls.clear();
    m_handedOverUrls += urls;
    addFiles(m_handedOverUrls);
}

void ApplicationViewer::addFiles(QList<QUrl> urls)
{
    const int generation = ++m_addFilesGeneration;
    // A running scan sees the new generation at its next check and ends.
    m_scanFuture.waitForFinished();

    m_addingFiles = true;
    emit addingFilesChanged();

    QPointer<ApplicationViewer> self(this);
    std::atomic_int *current = &m_addFilesGeneration;
    // One batch in flight at a time: the scan posts the next only once the main thread has
    // inserted the previous, so the event loop runs between batches however fast the scan is.
    const auto inFlight = std::make_shared<QSemaphore>(1);

    // Both run on the main thread; a batch or completion of an older generation is dropped.
    const auto deliver = [self, generation, inFlight](Batch batch) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, inFlight, batch = std::move(batch)] {
                const QSemaphoreReleaser release(inFlight.get());
                if (!self || self->m_addFilesGeneration.load() != generation)
                    return;
                QList<QUrl> batchUrls;
                QList<QString> roots;
                batchUrls.reserve(batch.size());
                roots.reserve(batch.size());
                for (const BatchEntry &entry : batch) {
                    batchUrls.append(entry.url);
                    roots.append(entry.sourceRoot);
                }
                const int added = self->m_imagesModel->insertImages(self->m_imagesModel->rowCount(), batchUrls, roots);
                for (const QUrl &url : std::as_const(batchUrls))
                    qCDebug(lcApp).noquote() << "Adding" << url.toLocalFile();
                qCDebug(lcApp) << "Queued" << added << "new of" << batchUrls.size();
            },
            Qt::QueuedConnection);
    };
    const auto complete = [self, generation] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation] {
                if (!self || self->m_addFilesGeneration.load() != generation)
                    return;
                self->m_addingFiles = false;
                emit self->addingFilesChanged();
            },
            Qt::QueuedConnection);
    };

    // Worker thread: reads the atomic generation and posts; touches no object of the controller.
    m_scanFuture = QtConcurrent::run(QThreadPool::globalInstance(), [urls = std::move(urls), generation, current,
                                                                      deliver, complete, inFlight] {
        const auto stale = [&] { return current->load() != generation; };
        // False when the scan became stale while it waited (the main thread may be waiting for
        // this task in addFiles or the destructor, and then delivers nothing more).
        const auto awaitTurn = [&] {
            while (!inFlight->tryAcquire(1, 20)) {
                if (stale())
                    return false;
            }
            return true;
        };
        bool ended = false;
        Batch batch;
        batch.reserve(kBatchSize);
        const auto append = [&](BatchEntry entry) {
            batch.append(std::move(entry));
            if (batch.size() >= kBatchSize) {
                if (!awaitTurn()) {
                    ended = true;
                    return;
                }
                deliver(std::exchange(batch, Batch()));
                batch.reserve(kBatchSize);
            }
        };

        for (const QUrl &url : urls) {
            if (ended || stale())
                return;
            if (!url.isLocalFile())
                continue;
            const QString path = url.toLocalFile();
            if (QFileInfo(path).isDir()) {
                // Walk the cleaned path, not the given one: a ".." left in the file paths would
                // break their relation to the root and queue a file twice under two spellings.
                const QString root = QDir::cleanPath(path);
                QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    if (ended || stale())
                        return;
                    const QString filePath = it.next();
                    if (ImageCodecs::isSupportedImageFile(filePath))
                        append({QUrl::fromLocalFile(filePath), root});
                }
            } else if (ImageCodecs::isSupportedImageFile(path)) {
                append({url, QString()});
            }
        }
        if (ended || stale())
            return;
        if (!batch.isEmpty()) {
            if (!awaitTurn())
                return;
            deliver(std::move(batch));
        }
        complete();
    });
}
