#include "app/ApplicationViewer.h"

#include "app/FileNames.h"
#include "app/Logging.h"
#include "codecs/ImageCodecs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qsizetype kBatchSize = 200;

struct BatchEntry
{
    QUrl url;
    QString sourceRoot;
};

using Batch = QList<BatchEntry>;

// Walks the files below a folder as QDirIterator(root, QDir::Files, QDirIterator::Subdirectories)
// does: regular files and links to them, neither hidden nor system entries, in folders that are
// neither hidden nor reached through a link. Unlike it, it also meets the names that are not valid
// UTF-8, which QDirIterator skips without a word, and hands them out as bytes. One folder is open
// at a time; the folders still to walk wait by path.
class FolderWalk
{
public:
    explicit FolderWalk(const QString &root)
    {
        m_pending.append(QFile::encodeName(root));
    }
    ~FolderWalk() { closeFolder(); }
    FolderWalk(const FolderWalk &) = delete;
    FolderWalk &operator=(const FolderWalk &) = delete;

    enum class Entry { End, File, Undecodable };

    // The next entry: a file's path, or the bytes of a path that cannot be decoded (a supported
    // image, or a folder whose files cannot be reached).
    Entry next(QString *path, QByteArray *bytes)
    {
        for (;;) {
            if (!m_folder && !openNextFolder())
                return Entry::End;
            const dirent *entry = ::readdir(m_folder);
            if (!entry) {
                closeFolder();
                continue;
            }
            const QByteArray name(entry->d_name);
            if (name.startsWith('.'))
                continue; // hidden, and "." and ".."
            const int type = entryType(name, entry->d_type);
            if (type != DT_REG && type != DT_DIR)
                continue;
            const QByteArray full = m_path + '/' + name;
            if (!filenames::isValidUtf8(name)) {
                if (type == DT_DIR || ImageCodecs::isSupportedImageFile(QString::fromLatin1(name))) {
                    *bytes = full;
                    return Entry::Undecodable;
                }
                continue;
            }
            if (type == DT_DIR) {
                m_found.append(full);
                continue;
            }
            *path = QFile::decodeName(full);
            return Entry::File;
        }
    }

private:
    // DT_REG for a file or a link to one, DT_DIR for a folder that is no link, else something
    // that is not walked.
    int entryType(const QByteArray &name, unsigned char type) const
    {
        if (type == DT_REG || type == DT_DIR)
            return type;
        if (type != DT_LNK && type != DT_UNKNOWN)
            return DT_UNKNOWN;
        struct stat st;
        if (::fstatat(::dirfd(m_folder), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return DT_UNKNOWN;
        if (S_ISLNK(st.st_mode)) {
            if (::fstatat(::dirfd(m_folder), name.constData(), &st, 0) != 0)
                return DT_UNKNOWN;
            return S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        return S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }

    bool openNextFolder()
    {
        while (!m_pending.isEmpty()) {
            m_path = m_pending.takeLast();
            // The root may be a link; the folders below it were seen as real folders.
            const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_started ? O_NOFOLLOW : 0);
            m_started = true;
            const int fd = ::open(m_path.constData(), flags);
            if (fd < 0)
                continue;
            m_folder = ::fdopendir(fd);
            if (m_folder)
                return true;
            ::close(fd);
        }
        return false;
    }

    void closeFolder()
    {
        if (!m_folder)
            return;
        ::closedir(m_folder);
        m_folder = nullptr;
        // Walked in the order they were met.
        while (!m_found.isEmpty())
            m_pending.append(m_found.takeLast());
    }

    QList<QByteArray> m_pending;
    QList<QByteArray> m_found;
    QByteArray m_path;
    DIR *m_folder = nullptr;
    bool m_started = false;
};

// The bytes of a file URL's path, as the URL encodes them.
QByteArray localPathBytes(const QUrl &url)
{
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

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
    const auto reportUndecodable = [self](QList<QByteArray> paths) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, paths = std::move(paths)] {
                if (self)
                    self->reportUndecodableNames(paths);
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
                                                                      deliver, reportUndecodable, complete, inFlight] {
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
        QList<QByteArray> undecodable;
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
            // Its decoded path names another file, or none.
            if (const QByteArray bytes = localPathBytes(url); !filenames::isValidUtf8(bytes)) {
                struct stat st;
                if (::stat(bytes.constData(), &st) == 0 && (S_ISDIR(st.st_mode) || ImageCodecs::isSupportedImageFile(path)))
                    undecodable.append(bytes);
                continue;
            }
            if (QFileInfo(path).isDir()) {
                // Walk the cleaned path, not the given one: a ".." left in the file paths would
                // break their relation to the root and queue a file twice under two spellings.
                const QString root = QDir::cleanPath(path);
                FolderWalk walk(root);
                QString filePath;
                QByteArray bytes;
                for (;;) {
                    if (ended || stale())
                        return;
                    const FolderWalk::Entry entry = walk.next(&filePath, &bytes);
                    if (entry == FolderWalk::Entry::End)
                        break;
                    if (entry == FolderWalk::Entry::Undecodable)
                        undecodable.append(bytes);
                    else if (ImageCodecs::isSupportedImageFile(filePath))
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
        if (!undecodable.isEmpty())
            reportUndecodable(std::move(undecodable));
        complete();
    });
}
