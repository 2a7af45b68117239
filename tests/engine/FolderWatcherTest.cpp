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
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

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
            // A file that keeps growing for a while.
            QFile growing(watchedFile(name));
            ASSERT_TRUE(growing.open(QIODevice::WriteOnly));
            const int pieces = 6;
            for (int p = 0; p < pieces; ++p) {
                growing.write(bytes.mid(p * bytes.size() / pieces, bytes.size() / pieces + 1));
                growing.flush();
                QElapsedTimer sinceWrite;
                sinceWrite.start();
                QTest::qWait(450);
                // Changed within the watcher's 1.5 s ever since: not taken yet. (A machine too
                // busy to write the next piece in time may rightly take the file.)
                if (sinceWrite.elapsed() < 1400)
                    EXPECT_EQ(autoCompressed.count(), 0);
                else if (autoCompressed.count() > 0)
                    GTEST_SKIP() << "the machine paused longer than the watcher waits";
            }
            growing.resize(bytes.size());
            ASSERT_TRUE(growing.seek(0));
            growing.write(bytes);
            growing.close();
        } else {
            ASSERT_TRUE(writeFile(watchedFile(name), bytes));
        }
        expected.append(name);

        ASSERT_TRUE(autoCompressed.wait(waits::kCeilingMs));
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

    // Long enough for any output to have become ready twice over.
    QTest::qWait(3500);
    EXPECT_EQ(queuedNames(), expected);
    EXPECT_EQ(m_watcher.processedCount(), int(expected.size()));
    EXPECT_EQ(autoCompressed.count(), 0);
    EXPECT_FALSE(queueTimer()->isActive());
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

    // Long enough for the output to have become ready twice over.
    QTest::qWait(4500);
    EXPECT_EQ(queuedNames(), QStringList{"arrived.jpg"});
    EXPECT_EQ(m_watcher.processedCount(), 1);
    EXPECT_EQ(QDir(watched()).entryList(QDir::Files).size(), 2);
    EXPECT_FALSE(queueTimer()->isActive());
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
