#pragma once

// Shared by the naming, writer and crash tests: a private home for the engine's files, a tree
// of real files below a temporary folder, and helpers to run the writer in a child process.

#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace writertest {

// The engine owns a cache below the home folder: every test gets its own home.
class HomeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_tree.isValid());
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.filePath(".cache")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(".local/share")));
    }
    void TearDown() override { qputenv("HOME", m_oldHome); }

    // Absolute path below the tree; an empty relative path stays empty.
    QString at(const QString &relative) const { return relative.isEmpty() ? QString() : m_tree.filePath(relative); }

    // Creates the file with its folders.
    QString make(const QString &relative, const QByteArray &content = "x") const
    {
        const QString path = at(relative);
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(fixtures::writeFile(path, content)) << qPrintable(path);
        return path;
    }

    // Every entry below the tree, relative, sorted.
    QStringList listTree() const
    {
        QStringList entries;
        const QDir root(m_tree.path());
        std::function<void(const QString &)> walk = [&](const QString &dirPath) {
            const QFileInfoList list = QDir(dirPath).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                                   | QDir::System, QDir::Name);
            for (const QFileInfo &info : list) {
                entries << root.relativeFilePath(info.filePath());
                if (info.isDir() && !info.isSymLink())
                    walk(info.filePath());
            }
        };
        walk(root.path());
        return entries;
    }

    QTemporaryDir m_home;
    QTemporaryDir m_tree;
    QByteArray m_oldHome;
};

// A small real JPEG, distinct per seed.
inline QByteArray jpegBytes(quint32 seed, int quality = 80)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    fixtures::makeTestImage(48, 32, false, seed).convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", quality);
    return bytes;
}

inline CompressionEngine::EncodeResult encodeResult(const QString &sourcePath, const QByteArray &data,
                                                    const QString &format = QStringLiteral("jpg"))
{
    CompressionEngine::EncodeResult r;
    r.ok = true;
    r.data = data;
    r.sourcePath = sourcePath;
    r.originalSize = QFileInfo(sourcePath).size();
    r.format = format;
    // As the batch finds the source before encoding it.
    r.sourceStamp = CompressionEngine::stampOf(sourcePath);
    const std::atomic_bool never{false};
    r.sourceHash = CompressionCache::computeFileHash(sourcePath, never);
    return r;
}

// Runs this test executable again with one test selected and extra environment; the child
// reports "CHILD-SKIP" on standard output when it cannot set itself up.
struct ChildRun
{
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1;
    QString output;
    bool skipped() const { return output.contains(QLatin1String("CHILD-SKIP")); }
    // The one selected test ran to the end and passed (a filter that matched nothing passes too).
    bool passed() const
    {
        return status == QProcess::NormalExit && exitCode == 0 && output.contains(QLatin1String("[  PASSED  ] 1 test."));
    }
};

inline ChildRun runChild(const QString &testName, const QProcessEnvironment &extra)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=") + testName, QStringLiteral("--gtest_also_run_disabled_tests")});
    ChildRun run;
    if (!process.waitForFinished(waits::kCeilingMs)) {
        process.kill();
        process.waitForFinished();
    }
    run.status = process.exitStatus();
    run.exitCode = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

} // namespace writertest
