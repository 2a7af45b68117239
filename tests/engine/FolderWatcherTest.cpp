#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/FolderWatcher.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>

// Readable failure messages.
static void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using fixtures::writeFile;

class TemporaryHome : public ::testing::Environment
{
public:
    void SetUp() override { fixtures::useTemporaryHome(); }
};
const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// The watcher's timing is in real seconds: these tests wait for it, so they are few.
class FolderWatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(watched()));
        m_engine.setModel(&m_model);
        m_engine.setSettings(&m_compression, &m_resize, &m_output);
        m_compression.setCompressionMode(CompressionSettings::Auto);
        m_compression.setQuality(60);
        m_output.setConvertToSourceFolder(false);
        m_watcher.setModel(&m_model);
        m_watcher.setEngine(&m_engine);
    }

    QString watched() const { return m_dir.filePath("watched"); }
    QString watchedFile(const QString &name) const { return QDir(watched()).filePath(name); }
    QTimer *queueTimer() const { return m_watcher.findChild<QTimer *>(); }

    static QByteArray photo(quint32 seed)
    {
        return ImageCodecs::encodeJpegMozjpeg(fixtures::makeTestImage(64, 48, false, seed), 95);
    }

    QStringList queuedNames() const
    {
        QStringList names;
        for (int row = 0; row < m_model.rowCount(); ++row)
            names.append(m_model.get(row)->fileName());
        return names;
    }

    // Writes an image that arrives after everything before it and waits until it has been
    // compressed and nothing is pending any more. Its arrival is seen after that of every file
    // written before it, so by then each of those has been taken or recognised as not to take.
    void writeALaterArrivalAndSettle(const QSignalSpy &autoCompressed)
    {
        ASSERT_TRUE(writeFile(watchedFile("later.jpg"), photo(99)));
        ASSERT_TRUE(waits::until([&] {
            for (const QList<QVariant> &signal : std::as_const(autoCompressed))
                if (signal.at(0).toString() == "later.jpg")
                    return true;
            return false;
        }));
        ASSERT_TRUE(waits::until([&] { return !m_engine.isRunning() && !queueTimer()->isActive(); }));
    }

    QTemporaryDir m_dir;
    CompressionSettings m_compression;
    ResizeSettings m_resize;
    OutputSettings m_output;
    ImagesModel m_model;
    CompressionEngine m_engine;
    FolderWatcher m_watcher;
};

TEST_F(FolderWatcherTest, CompressesNewStableFilesOnceAndNeverItsOwnOutputs)
{
    for (const QString &name : {"old1.jpg", "old2.jpg", "old3.jpg"})
        ASSERT_TRUE(writeFile(watchedFile(name), photo(1)));
    ASSERT_TRUE(QFile::link(watched(), m_dir.filePath("link")));

    m_watcher.setWatchPath(watched());
    m_watcher.setEnabled(true);
    QSignalSpy autoCompressed(&m_watcher, &FolderWatcher::fileAutoCompressed);
    QSignalSpy finished(&m_engine, &CompressionEngine::finished);

    // The engine writes into the watched folder, each time spelling it differently.
    const QStringList outputDirs = {QString(), watched() + "/", m_dir.path() + "//watched", m_dir.filePath("link")};
    QStringList expected;
    for (int i = 0; i < outputDirs.size(); ++i) {
        SCOPED_TRACE(outputDirs[i].toStdString());
        m_output.setDirPath(outputDirs[i]);
        const QString name = QString("new%1.jpg").arg(i);
        const QByteArray bytes = photo(10 + i);
        if (i == 0) {
            // Ignored: not an image, or not directly in the folder.
            ASSERT_TRUE(writeFile(watchedFile("notes.txt"), "text"));
            ASSERT_TRUE(QDir(watched()).mkpath("sub"));
            ASSERT_TRUE(writeFile(watchedFile("sub/inner.jpg"), bytes));
            // A file that changes between each two of the watcher's looks (its queue timer's
            // ticks) is not taken, whatever the clock says: first too new, then older than the
            // watcher waits but growing, then the same size with a new time, then complete.
            const QDateTime past = QDateTime::currentDateTime().addSecs(-3600);
            const qsizetype n = bytes.size();
            const struct
            {
                qsizetype size;
                QDateTime modified;
            } steps[] = {{n / 3, QDateTime::currentDateTime().addSecs(3600)},
                         {2 * n / 3, past},
                         {5 * n / 6, past},
                         {5 * n / 6, past.addSecs(10)},
                         {n, past.addSecs(20)}};
            const auto write = [&](int step) {
                QFile file(watchedFile(name));
                return file.open(QIODevice::WriteOnly) && file.write(bytes.left(steps[step].size)) == steps[step].size
                       && file.flush() && file.setFileTime(steps[step].modified, QFileDevice::FileModificationTime);
            };
            int looks = 0;
            bool written = true;
            // Connected after the watcher's own handler: runs right after each look.
            const QMetaObject::Connection afterLook = QObject::connect(queueTimer(), &QTimer::timeout, [&] {
                ++looks;
                EXPECT_EQ(autoCompressed.count(), 0) << "taken at look " << looks;
                if (looks < int(std::size(steps)))
                    written = written && write(looks);
            });
            ASSERT_TRUE(write(0));
            ASSERT_TRUE(waits::until([&] { return looks >= int(std::size(steps)) || autoCompressed.count() > 0; }));
            QObject::disconnect(afterLook);
            ASSERT_TRUE(written);
        } else {
            ASSERT_TRUE(writeFile(watchedFile(name), bytes));
        }
        expected.append(name);

        ASSERT_TRUE(!autoCompressed.isEmpty() || autoCompressed.wait(waits::kCeilingMs));
        const QDateTime queuedAt = QDateTime::currentDateTime();
        EXPECT_EQ(autoCompressed.takeFirst().at(0).toString(), name);
        EXPECT_GE(QFileInfo(watchedFile(name)).lastModified().msecsTo(queuedAt), 1500);
        ASSERT_TRUE(finished.count() > 0 || finished.wait(waits::kCeilingMs));
        finished.clear();

        ImageSettings *item = m_model.get(m_model.rowCount() - 1);
        ASSERT_EQ(item->status(), ImageSettings::Done) << item->errorMessage().toStdString();
        EXPECT_EQ(QFileInfo(QFileInfo(item->outputPath()).absolutePath()).canonicalFilePath(),
                  QFileInfo(watched()).canonicalFilePath());
        EXPECT_EQ(item->sourceRoot(), QDir::cleanPath(watched()));
    }

    EXPECT_EQ(autoCompressed.count(), 0);
    writeALaterArrivalAndSettle(autoCompressed);
    expected.append("later.jpg");
    EXPECT_EQ(queuedNames(), expected);
    EXPECT_EQ(m_watcher.processedCount(), int(expected.size()));
    EXPECT_EQ(autoCompressed.count(), 1);
}

// Watched through a symbolic link while the output folder names the real folder: the outputs
// are still recognised, so nothing is compressed twice.
TEST_F(FolderWatcherTest, OutputsAreRecognisedWhenTheWatchedFolderIsALink)
{
    const QString link = m_dir.filePath("link");
    ASSERT_TRUE(QFile::link(watched(), link));
    m_output.setDirPath(watched());
    m_watcher.setWatchPath(link);
    m_watcher.setEnabled(true);
    QSignalSpy autoCompressed(&m_watcher, &FolderWatcher::fileAutoCompressed);
    QSignalSpy finished(&m_engine, &CompressionEngine::finished);

    ASSERT_TRUE(writeFile(watchedFile("arrived.jpg"), photo(21)));
    ASSERT_TRUE(autoCompressed.wait(waits::kCeilingMs));
    ASSERT_TRUE(finished.count() > 0 || finished.wait(waits::kCeilingMs));
    const ImageSettings *item = m_model.get(0);
    ASSERT_EQ(item->status(), ImageSettings::Done) << item->errorMessage().toStdString();

    writeALaterArrivalAndSettle(autoCompressed);
    EXPECT_EQ(queuedNames(), (QStringList{"arrived.jpg", "later.jpg"}));
    EXPECT_EQ(m_watcher.processedCount(), 2);
    // Each source and its output.
    EXPECT_EQ(QDir(watched()).entryList(QDir::Files).size(), 4);
}

TEST_F(FolderWatcherTest, FileThatVanishesWhilePendingIsDropped)
{
    m_watcher.setWatchPath(watched());
    m_watcher.setEnabled(true);
    ASSERT_TRUE(writeFile(watchedFile("brief.jpg"), photo(3)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return queueTimer()->isActive(); }, waits::kCeilingMs));
    ASSERT_TRUE(QFile::remove(watchedFile("brief.jpg")));

    // Without anything left to wait for, the timer stops instead of ticking forever.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !queueTimer()->isActive(); }, waits::kCeilingMs));
    EXPECT_EQ(m_model.rowCount(), 0);
    EXPECT_EQ(m_watcher.processedCount(), 0);

    // The same name arriving again is a new file.
    QSignalSpy autoCompressed(&m_watcher, &FolderWatcher::fileAutoCompressed);
    ASSERT_TRUE(writeFile(watchedFile("brief.jpg"), photo(4)));
    ASSERT_TRUE(autoCompressed.wait(waits::kCeilingMs));
    EXPECT_EQ(queuedNames(), QStringList{"brief.jpg"});
}

} // namespace
