#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "engine/SafeWriter.h"

#include "Fixtures.h"
#include "HeifFixtures.h"
#include "Waits.h"
#include "WriterTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QDeadlineTimer>
#include <QThread>
#include <QMutex>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <ostream>


namespace {

using fixtures::makeTestImage;
using fixtures::writeFile;

// The engine owns a cache file and writes "stats/totalSaved": keep both in a home of our own.
class TemporaryHome : public ::testing::Environment
{
public:
    void SetUp() override { fixtures::useTemporaryHome(); }
};
const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

constexpr int kBatchTimeoutMs = waits::ceiling(400000);

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

qint64 storedTotalSaved()
{
    return QSettings().value(QStringLiteral("stats/totalSaved"), 0).toLongLong();
}

// Every leftover temporary or backup file below dir.
QStringList leftovers(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".qvtmp")) || path.endsWith(QLatin1String(".qvorig")))
            found.append(path);
    }
    return found;
}

struct FileStamp
{
    ino_t inode = 0;
    qint64 mtimeNs = 0;
    bool operator==(const FileStamp &) const = default;
};

FileStamp stampOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {st.st_ino, qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// One independent reader per output format.
void expectValidOutput(const QString &path, const QString &format)
{
    const QHash<QString, QStringList> tools = {
        {"jpg", {"djpeg", "-outfile", "/dev/null"}}, {"png", {"pngcheck", "-q"}}, {"webp", {"webpinfo", "-quiet"}},
        {"heic", {"heif-info"}},                       {"avif", {"heif-info"}}};
    QStringList args = tools.value(format);
    ASSERT_FALSE(args.isEmpty()) << format.toStdString();
    const QString tool = args.takeFirst();
    if (!fixtures::haveTool(tool))
        GTEST_SKIP() << tool.toStdString() << " is not installed";
    QString output;
    EXPECT_EQ(fixtures::runTool(tool, args << path, &output), 0) << path.toStdString() << ": " << output.toStdString();
}

class BatchRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_engine = std::make_unique<CompressionEngine>();
        m_engine->setModel(&m_model);
        m_engine->setSettings(&m_compression, &m_resize, &m_output);
        m_compression.setCompressionMode(CompressionSettings::Auto);
        m_compression.setQuality(80);
        m_output.setConvertToSourceFolder(false);
        m_output.setOverwriteExisting(false);
        m_output.setDirPath(outDir());
    }

    QString outDir() const { return m_dir.filePath("out"); }
    QString sourcePath(const QString &name) const { return m_dir.filePath(name); }

    // Writes a source file and queues it; returns its row.
    int queue(const QString &name, const QByteArray &bytes)
    {
        EXPECT_TRUE(writeFile(sourcePath(name), bytes));
        const int row = m_model.rowCount();
        EXPECT_EQ(m_model.insertImages(row, {QUrl::fromLocalFile(sourcePath(name))}, {}), 1);
        return row;
    }

    QList<int> allRows() const
    {
        QList<int> rows;
        for (int row = 0; row < m_model.rowCount(); ++row)
            rows.append(row);
        return rows;
    }

    ImageSettings *item(int row) const { return m_model.get(row); }

    // Starts a batch over rows and returns once it has ended.
    void runBatch(const QList<int> &rows)
    {
        QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
        m_engine->compressIndices(rows);
        ASSERT_TRUE(m_engine->isRunning());
        ASSERT_TRUE(finished.wait(kBatchTimeoutMs));
        EXPECT_FALSE(m_engine->isRunning());
    }

    QTemporaryDir m_dir;
    CompressionSettings m_compression;
    ResizeSettings m_resize;
    OutputSettings m_output;
    ImagesModel m_model;
    std::unique_ptr<CompressionEngine> m_engine; // goes before the model and the settings
};

TEST_F(BatchRunTest, RefusedStartsChangeNothing)
{
    queue("a.jpg", "not an image");
    CompressionEngine unwired;
    QSignalSpy unwiredRunning(&unwired, &CompressionEngine::runningChanged);
    unwired.compressAll();
    unwired.compressIndices({0});
    EXPECT_EQ(unwiredRunning.count(), 0);

    QSignalSpy running(m_engine.get(), &CompressionEngine::runningChanged);
    QSignalSpy progress(m_engine.get(), &CompressionEngine::progressChanged);
    m_engine->compressIndices({});
    EXPECT_EQ(running.count() + progress.count(), 0);

    m_engine->compressIndices({0});
    ASSERT_TRUE(m_engine->isRunning());
    const int signalsSoFar = running.count() + progress.count();
    m_engine->compressAll();
    m_engine->compressIndices({0});
    EXPECT_EQ(running.count() + progress.count(), signalsSoFar);
    QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
    ASSERT_TRUE(finished.wait(kBatchTimeoutMs));
    EXPECT_EQ(m_engine->batchTotal(), 1);
    EXPECT_EQ(m_engine->processedCount(), 1);
}

TEST_F(BatchRunTest, BatchOfVanishedRowsStillEnds)
{
    const QString cacheFile = QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                                  .filePath("compression_cache.json");
    QFile::remove(cacheFile);
    QSignalSpy running(m_engine.get(), &CompressionEngine::runningChanged);
    runBatch({3, 7});
    EXPECT_EQ(running.count(), 2);
    EXPECT_EQ(m_engine->batchTotal(), 0);
    EXPECT_EQ(m_engine->processedCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(cacheFile));
}

// Smallest first, equal sizes in the order given; a row removed during the batch still counts.
TEST_F(BatchRunTest, EncodesSmallestFirstInStableOrder)
{
    const struct
    {
        const char *name;
        int size;
    } files[] = {{"a.jpg", 30}, {"b.jpg", 10}, {"c.jpg", 20}, {"d.jpg", 15}, {"e.jpg", 15}, {"f.jpg", 40}};
    QStringList order;
    for (const auto &f : files) {
        const int row = queue(f.name, QByteArray(f.size, 'x'));
        ImageSettings *it = item(row);
        QObject::connect(it, &ImageSettings::statusChanged, it, [it, &order] {
            if (it->status() == ImageSettings::Compressing)
                order.append(it->fileName());
        });
    }
    m_engine->compressIndices({0, 1, 2, 3, 4, 5});
    m_model.removeImage(5); // before any result arrives
    QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
    ASSERT_TRUE(finished.wait(kBatchTimeoutMs));

    EXPECT_EQ(order, QStringList({"b.jpg", "d.jpg", "e.jpg", "c.jpg", "a.jpg"}));
    EXPECT_EQ(m_engine->batchTotal(), 6);
    EXPECT_EQ(m_engine->processedCount(), 6);
    EXPECT_EQ(m_engine->failedCount(), 6);
    for (int row = 0; row < m_model.rowCount(); ++row) {
        EXPECT_EQ(item(row)->status(), ImageSettings::Error);
        EXPECT_FALSE(item(row)->errorMessage().isEmpty());
    }
}

TEST(BatchTimeLeft, FollowsTheBytesDone)
{
    const struct
    {
        qint64 planned, done, elapsedMs;
        int expected;
    } cases[] = {
        {1000000, 250000, 3000, 9},   {1000000, 250000, 499, -1}, {1000000, 0, 3000, -1},
        {1000000, 1000000, 3000, -1}, {1000000, 999999, 500, 0},  {1000000000000, 1, 10000, 360000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CompressionEngine::estimateSecondsLeft(c.planned, c.done, c.elapsedMs), c.expected)
            << c.planned << " " << c.done << " " << c.elapsedMs;
}

// The figure a running batch shows, second by second over a batch taken smallest first whose
// items cost less per byte as they grow (as PNG optimisation does, spreading large images over
// more cores): at each finished item it is the estimate of the bytes done; until the next it
// counts down while the item in work takes no longer than the rate so far says, never reaches
// zero while work is left, and its shown minutes rise far less often than the estimate's alone.
TEST(BatchTimeLeft, CountsDownBetweenFinishedItems)
{
    const struct
    {
        qint64 bytes;
        qint64 ms;
    } items[] = {{12000, 1800},    {30000, 2600},    {55000, 3900},    {90000, 5200},
                 {140000, 7300},   {210000, 9800},   {330000, 14000},  {480000, 18500},
                 {700000, 61000},  {1000000, 33000}, {1500000, 47000}, {2200000, 64000}};
    qint64 planned = 0;
    for (const auto &it : items)
        planned += it.bytes;

    const auto minutes = [](int seconds) { return seconds < 0 ? -1 : (seconds + 30) / 60; };
    int steadyRises = 0;
    int plainRises = 0;
    int lastSteady = -1;
    int lastPlain = -1;
    qint64 done = 0;
    qint64 lastDoneMs = 0;
    qint64 start = 0;
    for (const auto &it : items) {
        const QList<CompressionEngine::ItemInWork> inWork = {{it.bytes, start}};
        // Right after the item before finished, the next one just taken.
        if (done > 0)
            EXPECT_EQ(CompressionEngine::steadySecondsLeft(planned, done, start, lastDoneMs, inWork),
                      CompressionEngine::estimateSecondsLeft(planned, done, start));
        const double predictedMs = done > 0 ? double(it.bytes) * double(lastDoneMs) / double(done) : 0;
        for (qint64 t = start + 1000; t < start + it.ms; t += 1000) {
            const int steady = CompressionEngine::steadySecondsLeft(planned, done, t, lastDoneMs, inWork);
            const int plain = CompressionEngine::estimateSecondsLeft(planned, done, t);
            if (done > 0) {
                EXPECT_GT(steady, 0) << t;
                if (double(t - start) <= 0.9 * predictedMs && lastSteady >= 0)
                    EXPECT_LE(steady, lastSteady) << "rose at " << t << " ms";
            }
            steadyRises += lastSteady >= 0 && minutes(steady) > minutes(lastSteady);
            plainRises += lastPlain >= 0 && minutes(plain) > minutes(lastPlain);
            lastSteady = steady;
            lastPlain = plain;
        }
        start += it.ms;
        done += it.bytes;
        lastDoneMs = start;
    }
    EXPECT_GT(plainRises, 20);
    EXPECT_LE(steadyRises * 4, plainRises) << steadyRises << " against " << plainRises;
}

// A mixed queue, compressed end to end into every output format, then served from the cache.
class BatchFormatTest : public BatchRunTest, public ::testing::WithParamInterface<CompressionSettings::OutputFormat>
{
};

TEST_P(BatchFormatTest, MixedQueueEndToEndThenFromCache)
{
    const CompressionSettings::OutputFormat target = GetParam();
    if (target == CompressionSettings::HEIC && !ImageCodecs::heicWriteSupported())
        GTEST_SKIP() << "no HEIC encoder";
    if (target == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported())
        GTEST_SKIP() << "no AVIF encoder";
    m_compression.setOutputFormat(target);

    struct Source
    {
        QString name;
        QByteArray bytes;
        QString format; // of the source
    };
    const QImage photo = makeTestImage(96, 64, false, 7);
    QList<Source> good = {
        {"photo.jpg", ImageCodecs::encodeJpegMozjpeg(photo, 95), "jpg"},
        {"graphic.png", pngBytes(fixtures::makeFlatImage(80, 60, true)), "png"},
        {"web.webp", ImageCodecs::writeWebP(makeTestImage(64, 48, false, 3), 90), "webp"},
    };
    if (ImageCodecs::heicWriteSupported())
        good.append({"phone.heic", ImageCodecs::writeHEIC(makeTestImage(64, 64, false, 5), 90), "heic"});
    for (const Source &s : good) {
        ASSERT_FALSE(s.bytes.isEmpty()) << s.name.toStdString();
        queue(s.name, s.bytes);
    }
    const int corruptRow = queue("corrupt.jpg", QByteArray("\xff\xd8\xff\xe0 truncated", 15));
    const int vanishedRow = queue("vanished.png", pngBytes(photo));
    ASSERT_TRUE(QFile::remove(sourcePath("vanished.png")));

    const qint64 lifetimeBefore = m_engine->lifetimeSavedBytes();
    QSignalSpy progress(m_engine.get(), &CompressionEngine::progressChanged);
    QSignalSpy eta(m_engine.get(), &CompressionEngine::etaChanged);
    QSignalSpy written(m_engine.get(), &CompressionEngine::fileWritten);
    QList<int> etaSeen;
    QObject::connect(m_engine.get(), &CompressionEngine::etaChanged, m_engine.get(),
                     [&] { etaSeen.append(m_engine->etaSeconds()); });
    runBatch(allRows());

    const int n = int(good.size());
    EXPECT_EQ(m_engine->batchTotal(), n + 2);
    EXPECT_EQ(m_engine->processedCount(), n + 2);
    EXPECT_EQ(m_engine->succeededCount(), n);
    EXPECT_EQ(m_engine->failedCount(), 2);
    EXPECT_EQ(progress.count(), 2 + n + 2);
    EXPECT_GE(eta.count(), 1 + n + 2);
    ASSERT_FALSE(etaSeen.isEmpty());
    EXPECT_EQ(etaSeen.first(), -1); // nothing done yet
    for (const int seconds : etaSeen)
        EXPECT_GE(seconds, -1);
    EXPECT_EQ(m_engine->etaSeconds(), -1);

    qint64 originals = 0, compressed = 0, saved = 0;
    QStringList outputs;
    QHash<QString, FileStamp> stamps;
    for (int row = 0; row < n; ++row) {
        const ImageSettings *it = item(row);
        SCOPED_TRACE(it->fileName().toStdString());
        ASSERT_EQ(it->status(), ImageSettings::Done) << it->errorMessage().toStdString();
        const QString format = target == CompressionSettings::SameAsSource
                                   ? good[row].format
                                   : QStringList{"", "jpg", "png", "webp", "heic", "avif"}.at(target);
        EXPECT_EQ(it->outputPath(), QDir(outDir()).filePath(QFileInfo(good[row].name).completeBaseName() + "." + format));
        EXPECT_EQ(it->compressedSize(), QFileInfo(it->outputPath()).size());
        EXPECT_GT(it->compressedSize(), 0);
        expectValidOutput(it->outputPath(), format);
        originals += it->originalSize();
        compressed += it->compressedSize();
        saved += std::max<qint64>(0, it->originalSize() - it->compressedSize());
        outputs.append(it->outputPath());
        stamps.insert(it->outputPath(), stampOf(it->outputPath()));
    }
    for (const int row : {corruptRow, vanishedRow}) {
        EXPECT_EQ(item(row)->status(), ImageSettings::Error);
        EXPECT_FALSE(item(row)->errorMessage().isEmpty());
        EXPECT_TRUE(item(row)->outputPath().isEmpty());
    }
    QStringList writtenPaths;
    for (const QList<QVariant> &args : written)
        writtenPaths.append(args.at(0).toString());
    writtenPaths.sort();
    outputs.sort();
    EXPECT_EQ(writtenPaths, outputs);
    EXPECT_EQ(m_engine->totalOriginalSize(), originals);
    EXPECT_EQ(m_engine->totalCompressedSize(), compressed);
    EXPECT_NEAR(m_engine->totalSavingsPercent(), std::max(0.0, 100.0 * (1.0 - double(compressed) / originals)), 1e-9);
    EXPECT_EQ(m_engine->lifetimeSavedBytes(), lifetimeBefore + saved);
    EXPECT_EQ(storedTotalSaved(), m_engine->lifetimeSavedBytes());
    EXPECT_TRUE(leftovers(m_dir.path()).isEmpty()) << leftovers(m_dir.path()).join(' ').toStdString();

    // The same batch again: every good item from the cache, nothing rewritten.
    written.clear();
    runBatch(allRows());
    EXPECT_EQ(m_engine->succeededCount(), n);
    EXPECT_EQ(m_engine->failedCount(), 2);
    EXPECT_EQ(written.count(), n);
    EXPECT_EQ(m_engine->lifetimeSavedBytes(), lifetimeBefore + saved);
    EXPECT_EQ(storedTotalSaved(), lifetimeBefore + saved);
    EXPECT_EQ(m_engine->totalOriginalSize(), originals);
    EXPECT_EQ(m_engine->totalCompressedSize(), compressed);
    for (int row = 0; row < n; ++row) {
        const ImageSettings *it = item(row);
        EXPECT_EQ(it->status(), ImageSettings::Done);
        EXPECT_TRUE(outputs.contains(it->outputPath())) << it->outputPath().toStdString();
        EXPECT_EQ(stampOf(it->outputPath()), stamps.value(it->outputPath())) << it->outputPath().toStdString();
    }
    EXPECT_EQ(QDir(outDir()).entryList(QDir::Files).size(), n);
}

INSTANTIATE_TEST_SUITE_P(Formats, BatchFormatTest,
                         ::testing::Values(CompressionSettings::SameAsSource, CompressionSettings::JPEG,
                                           CompressionSettings::PNG, CompressionSettings::WebP,
                                           CompressionSettings::HEIC, CompressionSettings::AVIF));

// An XMP packet of about `size` bytes: one long description.
QByteArray largeXmp(int size)
{
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:description><rdf:Alt>"
           "<rdf:li xml:lang=\"x-default\">"
        + QByteArray(size, 'd') + "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>";
}

QStringList cachedOutputs()
{
    QFile file(QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath("compression_cache.json"));
    QStringList outputs;
    if (!file.open(QIODevice::ReadOnly))
        return outputs;
    const QJsonArray records = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue &record : records)
        outputs.append(record.toObject().value("outputPath").toString());
    return outputs;
}

// No room left while the output's metadata is written back: the item fails, no part of the
// output is published or cached, and once there is room again the output is made in full. The
// room is a file size limit (RLIMIT_FSIZE) between the output's size without and with its
// metadata, set in a child process of this test, where writes beyond it fail with EFBIG.
TEST_F(BatchRunTest, FullDiskDuringMetadataPublishesNothing)
{
    if (!qEnvironmentVariableIsSet("TINDREL_FILE_SIZE_LIMIT_CHILD")) {
        QProcessEnvironment child;
        child.insert(QStringLiteral("TINDREL_FILE_SIZE_LIMIT_CHILD"), QStringLiteral("1"));
        const writertest::ChildRun run =
            writertest::runChild(QStringLiteral("BatchRunTest.FullDiskDuringMetadataPublishesNothing"), child);
        EXPECT_TRUE(run.passed()) << qPrintable(run.output);
        return;
    }
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);

    m_compression.setOutputFormat(CompressionSettings::JPEG);
    m_compression.setKeepMetadata(true);
    const QByteArray photo = ImageCodecs::encodeJpegMozjpeg(makeTestImage(400, 300, false, 21), 97);
    const int row = queue("photo.jpg", photo);
    ASSERT_TRUE(ImageCodecs::restoreMetadata(sourcePath("photo.jpg"), {{}, {}, largeXmp(50000), {}}));
    const QByteArray source = fixtures::readFile(sourcePath("photo.jpg"));
    ASSERT_GT(source.size(), photo.size() + 45000);

    // The output's size without and with its metadata, written where there is room.
    m_compression.setKeepMetadata(false);
    m_output.setDirPath(m_dir.filePath("bare"));
    runBatch({row});
    ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
    const qint64 bare = item(row)->compressedSize();
    m_compression.setKeepMetadata(true);
    m_output.setDirPath(m_dir.filePath("full"));
    runBatch({row});
    ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
    const qint64 full = item(row)->compressedSize();
    ASSERT_GT(full, bare + 40000);

    // Room for the encoded image, not for the image with its metadata.
    const QString out = m_dir.filePath("limited/out");
    ASSERT_TRUE(QDir().mkpath(out));
    m_output.setDirPath(out);
    rlimit limited = unlimited;
    limited.rlim_cur = rlim_t((bare + full) / 2);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    runBatch({row});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_EQ(item(row)->status(), ImageSettings::Error);
    EXPECT_FALSE(item(row)->errorMessage().isEmpty());
    EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    for (const QString &cached : cachedOutputs())
        EXPECT_FALSE(cached.startsWith(out)) << cached.toStdString();
    EXPECT_EQ(fixtures::readFile(sourcePath("photo.jpg")), source);

    // With room again the item is encoded and written anew, not taken from the cache.
    QSignalSpy written(m_engine.get(), &CompressionEngine::fileWritten);
    runBatch({row});
    ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
    const QString output = QDir(out).filePath("photo.jpg");
    EXPECT_EQ(item(row)->outputPath(), output);
    EXPECT_EQ(QFileInfo(output).size(), full);
    EXPECT_EQ(item(row)->compressedSize(), full);
    expectValidOutput(output, "jpg");
    if (fixtures::haveTool("identify")) {
        QString report;
        EXPECT_EQ(fixtures::runTool("identify", {"-regard-warnings", output}, &report), 0) << report.toStdString();
    }
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList({"photo.jpg"}));
}

// A PNG whose eXIf chunk holds an IFD0 entry (Make) of a type TIFF does not define.
QByteArray pngWithDamagedExif()
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    makeTestImage(64, 48, false, 9).save(&buffer, "PNG");
    const QByteArray exif = QByteArray::fromHex("49492a0008000000" "0100" "0f010477060000001a000000" "00000000"
                                                "43616e6f6e00");
    QByteArray chunk(4, '\0');
    qToBigEndian(quint32(exif.size()), chunk.data());
    chunk += "eXIf" + exif;
    QByteArray crc(4, '\0');
    qToBigEndian(fixtures::pngCrc("eXIf" + exif), crc.data());
    return png.left(33) + chunk + crc + png.mid(33); // after IHDR
}

// With "Keep metadata" on every format carries what it can hold of the source's metadata, the
// orientation the pixels were turned by is reset, and a row says what its output could not carry.
TEST_F(BatchRunTest, KeptMetadataReachesEveryFormatAndRowsSayWhatItCouldNot)
{
    for (const char *tool : {"exiftool", "heif-info"})
        if (!fixtures::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(writeFile(sourcePath("tagged.jpg"), ImageCodecs::encodeJpegMozjpeg(makeTestImage(64, 48, false, 8), 90)));
    ASSERT_EQ(fixtures::runTool("exiftool", {"-q", "-overwrite_original", "-Make=Canon", "-Orientation#=6",
                                             "-GPSLatitude=48.1", "-GPSLatitudeRef=N", "-XMP-dc:Title=Tree",
                                             "-IPTC:Keywords=tree", sourcePath("tagged.jpg")}),
              0);
    ASSERT_TRUE(writeFile(sourcePath("damaged.png"), pngWithDamagedExif()));

    const struct
    {
        const char *source;
        CompressionSettings::OutputFormat format;
        const char *suffix;
        const char *note; // a part of the row's text, or nullptr for none
    } cases[] = {
        {"tagged.jpg", CompressionSettings::JPEG, "jpg", nullptr},
        {"tagged.jpg", CompressionSettings::WebP, "webp", "IPTC"},
        {"tagged.jpg", CompressionSettings::HEIC, "heic", "IPTC"},
        {"tagged.jpg", CompressionSettings::AVIF, "avif", "IPTC"},
        {"damaged.png", CompressionSettings::JPEG, "jpg", "Damaged EXIF"},
        {"damaged.png", CompressionSettings::WebP, "webp", "Damaged EXIF"},
    };
    m_compression.setKeepMetadata(true);
    m_compression.setKeepGPS(false);
    const int tagged = queue("tagged.jpg", fixtures::readFile(sourcePath("tagged.jpg")));
    const int damaged = queue("damaged.png", fixtures::readFile(sourcePath("damaged.png")));
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " as " + c.suffix);
        if ((c.format == CompressionSettings::HEIC && !ImageCodecs::heicWriteSupported())
            || (c.format == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported()))
            continue;
        m_compression.setOutputFormat(c.format);
        m_output.setDirPath(m_dir.filePath(QString("out%1").arg(n++)));
        const int row = QLatin1String(c.source) == "tagged.jpg" ? tagged : damaged;
        runBatch({row});
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        const QString output = item(row)->outputPath();
        EXPECT_TRUE(output.endsWith(QLatin1String(c.suffix))) << output.toStdString();
        if (c.note)
            EXPECT_TRUE(item(row)->errorMessage().contains(QLatin1String(c.note))) << item(row)->errorMessage().toStdString();
        else
            EXPECT_EQ(item(row)->errorMessage(), QString());
        expectValidOutput(output, c.suffix);

        QString tags;
        fixtures::runTool("exiftool", {"-q", "-q", "-n", "-s", "-warning", "-Make", "-Title", "-Orientation",
                                       "-GPSLatitude", "-Keywords", output}, &tags);
        EXPECT_FALSE(tags.contains("Warning")) << tags.toStdString();
        EXPECT_FALSE(tags.contains("GPSLatitude")) << tags.toStdString();
        if (QLatin1String(c.source) == "tagged.jpg") {
            EXPECT_TRUE(tags.contains("Canon")) << tags.toStdString();
            EXPECT_TRUE(tags.contains("Tree")) << tags.toStdString();
            EXPECT_FALSE(tags.contains(QRegularExpression("Orientation\\s*: 6"))) << tags.toStdString();
            EXPECT_EQ(tags.contains("Keywords"), c.format == CompressionSettings::JPEG) << tags.toStdString();
            // Turned upright once: the output's own orientation does not turn it again.
            EXPECT_EQ(ImageCodecs::applyExifOrientation(ImageCodecs::loadImage(output),
                                                        ImageCodecs::readExifOrientation(output)).size(),
                      QSize(48, 64));
        } else {
            EXPECT_FALSE(tags.contains("Make")) << tags.toStdString();
        }
    }
}

// Holds the second write of a batch at its start until the test lets it go.
std::atomic<int> g_writesBegun{0};
std::atomic<bool> g_releaseWrites{false};

bool holdSecondWrite(safewriter::Step step)
{
    if (step == safewriter::Step::Begin && ++g_writesBegun == 2) {
        QDeadlineTimer ceiling(60000);
        while (!g_releaseWrites && !ceiling.hasExpired())
            QThread::msleep(5);
    }
    return false;
}

// Results are recorded on disk while the batch still runs, not only at its end: a batch killed
// mid-way keeps the records of the items it finished.
TEST_F(BatchRunTest, CacheIsSavedWhileTheBatchRuns)
{
    m_compression.setOutputFormat(CompressionSettings::JPEG);
    const int first = queue("first.jpg", ImageCodecs::encodeJpegMozjpeg(makeTestImage(64, 48, false, 31), 95));
    const int second = queue("second.jpg", ImageCodecs::encodeJpegMozjpeg(makeTestImage(96, 64, false, 32), 95));
    const QStringList outputs = {QDir(outDir()).filePath("first.jpg"), QDir(outDir()).filePath("second.jpg")};
    const auto recordedOutputs = [&] {
        int count = 0;
        for (const QString &cached : cachedOutputs())
            count += outputs.contains(cached) ? 1 : 0;
        return count;
    };

    // Whichever write begins second waits until the other one's record is on disk.
    g_writesBegun = 0;
    g_releaseWrites = false;
    safewriter::setStepHook(holdSecondWrite);
    QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
    m_engine->compressIndices({first, second});
    QDeadlineTimer ceiling(60000);
    while (recordedOutputs() == 0 && !ceiling.hasExpired() && finished.isEmpty())
        finished.wait(50);
    const bool recordedWhileRunning = recordedOutputs() == 1 && m_engine->isRunning();
    g_releaseWrites = true;
    if (finished.isEmpty())
        EXPECT_TRUE(finished.wait(kBatchTimeoutMs));
    safewriter::setStepHook(nullptr);

    EXPECT_TRUE(recordedWhileRunning);
    EXPECT_EQ(item(first)->status(), ImageSettings::Done);
    EXPECT_EQ(item(second)->status(), ImageSettings::Done);
    EXPECT_EQ(recordedOutputs(), 2);
}

// Files that a killed batch left in its output folder are recovered or removed when the next
// batch starts, whichever outputs that batch writes; files that are not the writer's stay.
TEST_F(BatchRunTest, LeftoversOfAKilledBatchAreCleanedAtTheStart)
{
    m_compression.setOutputFormat(CompressionSettings::JPEG);
    const QByteArray previous = ImageCodecs::encodeJpegMozjpeg(makeTestImage(40, 30, false, 41), 90);
    const QByteArray replaced = ImageCodecs::encodeJpegMozjpeg(makeTestImage(40, 30, false, 42), 90);
    QDir().mkpath(outDir() + "/nested");
    const auto out = [&](const QString &name) { return QDir(outDir()).filePath(name); };
    // An unfinished temporary file; a backup whose output is gone; a backup beside its output;
    // an empty output beside its backup (the swap never completed).
    ASSERT_TRUE(writeFile(out("a.jpg.qvtmp"), replaced.left(100)));
    ASSERT_TRUE(writeFile(out("b.jpg.qvorig"), previous));
    ASSERT_TRUE(writeFile(out("c.jpg"), replaced));
    ASSERT_TRUE(writeFile(out("c.jpg.qvorig"), previous));
    ASSERT_TRUE(writeFile(out("d.png"), QByteArray()));
    ASSERT_TRUE(writeFile(out("d.png.qvorig"), previous));
    // Not the writer's: no image suffix below the leftover suffix, a folder, a file elsewhere.
    ASSERT_TRUE(writeFile(out("notes.qvtmp"), "mine"));
    ASSERT_TRUE(writeFile(out("notes.txt.qvorig"), "mine too"));
    ASSERT_TRUE(QDir().mkpath(out("e.jpg.qvtmp")));
    ASSERT_TRUE(writeFile(out("nested/f.jpg.qvtmp"), "elsewhere"));

    const int row = queue("z.jpg", ImageCodecs::encodeJpegMozjpeg(makeTestImage(64, 48, false, 43), 95));
    runBatch({row});
    ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();

    EXPECT_FALSE(QFileInfo::exists(out("a.jpg.qvtmp")));
    EXPECT_FALSE(QFileInfo::exists(out("a.jpg")));
    EXPECT_EQ(fixtures::readFile(out("b.jpg")), previous);
    EXPECT_FALSE(QFileInfo::exists(out("b.jpg.qvorig")));
    EXPECT_EQ(fixtures::readFile(out("c.jpg")), replaced);
    EXPECT_FALSE(QFileInfo::exists(out("c.jpg.qvorig")));
    EXPECT_EQ(fixtures::readFile(out("d.png")), previous);
    EXPECT_FALSE(QFileInfo::exists(out("d.png.qvorig")));
    EXPECT_EQ(fixtures::readFile(out("notes.qvtmp")), "mine");
    EXPECT_EQ(fixtures::readFile(out("notes.txt.qvorig")), "mine too");
    EXPECT_TRUE(QFileInfo(out("e.jpg.qvtmp")).isDir());
    EXPECT_EQ(fixtures::readFile(out("nested/f.jpg.qvtmp")), "elsewhere");
    EXPECT_EQ(item(row)->outputPath(), out("z.jpg"));
}

// Killed batches leave shortened leftovers beside outputs whose names are at the file-name
// limit; the next batch recovers them from the folder as it does the others, whatever it
// writes itself.
TEST_F(BatchRunTest, ShortenedLeftoversOfLongNamesAreRecoveredAtTheStart)
{
    m_compression.setOutputFormat(CompressionSettings::JPEG);
    m_output.setOverwriteExisting(true);
    const QString longName = QString(251, 'L') + ".jpg";
    ASSERT_EQ(QFile::encodeName(longName).size(), 255);
    const QByteArray previous = ImageCodecs::encodeJpegMozjpeg(makeTestImage(40, 30, false, 44), 90);
    const auto out = [&](const QString &name) { return QDir(outDir()).filePath(name); };

    // A write of the long name that is stopped just before its swap, as a kill would leave it:
    // the previous output, its backup and the finished temporary file.
    static QString watched;
    static QHash<QString, QByteArray> atSwap;
    watched = outDir();
    safewriter::setStepHook([](safewriter::Step step) {
        if (step == safewriter::Step::Rename)
            for (const QString &name : QDir(watched).entryList(QDir::Files | QDir::Hidden))
                atSwap.insert(name, fixtures::readFile(watched + "/" + name));
        return false;
    });
    QDir().mkpath(outDir());
    ASSERT_TRUE(writeFile(out(longName), previous));
    const int longRow = queue(longName, ImageCodecs::encodeJpegMozjpeg(makeTestImage(64, 48, false, 45), 95));
    runBatch({longRow});
    safewriter::setStepHook(nullptr);
    ASSERT_EQ(item(longRow)->status(), ImageSettings::Done) << item(longRow)->errorMessage().toStdString();
    ASSERT_EQ(atSwap.size(), 3) << atSwap.keys().join(' ').toStdString();

    struct Case
    {
        const char *name;
        bool emptyOutput; // the swap never reached the disk
    };
    for (const Case c : {Case{"output beside its backup", false}, Case{"empty output beside its backup", true}}) {
        SCOPED_TRACE(c.name);
        for (const QString &name : QDir(outDir()).entryList(QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(out(name)));
        for (auto it = atSwap.cbegin(); it != atSwap.cend(); ++it)
            ASSERT_TRUE(writeFile(out(it.key()), it.key() == longName && c.emptyOutput ? QByteArray() : it.value()));
        ASSERT_EQ(leftovers(outDir()).size(), 2);

        const int row = queue(QStringLiteral("other%1.jpg").arg(int(c.emptyOutput)),
                              ImageCodecs::encodeJpegMozjpeg(makeTestImage(64, 48, false, 46), 95));
        runBatch({row});
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        EXPECT_TRUE(leftovers(outDir()).isEmpty()) << leftovers(outDir()).join(' ').toStdString();
        EXPECT_EQ(fixtures::readFile(out(longName)), previous);
    }

    // A shortened backup whose output is gone names no output the folder shows: it is kept
    // until that output is written again, never removed. Its temporary file goes.
    for (const QString &name : QDir(outDir()).entryList(QDir::Files | QDir::Hidden))
        ASSERT_TRUE(QFile::remove(out(name)));
    for (auto it = atSwap.cbegin(); it != atSwap.cend(); ++it)
        if (it.key() != longName)
            ASSERT_TRUE(writeFile(out(it.key()), it.value()));
    const int row = queue("third.jpg", ImageCodecs::encodeJpegMozjpeg(makeTestImage(64, 48, false, 47), 95));
    runBatch({row});
    const QStringList kept = leftovers(outDir());
    ASSERT_EQ(kept.size(), 1) << kept.join(' ').toStdString();
    EXPECT_TRUE(kept.first().endsWith(".jpg.qvorig"));
    EXPECT_EQ(fixtures::readFile(kept.first()), previous);
    // The long name's own next batch puts it back before choosing its name.
    runBatch({longRow});
    ASSERT_EQ(item(longRow)->status(), ImageSettings::Done) << item(longRow)->errorMessage().toStdString();
    EXPECT_EQ(item(longRow)->outputPath(), out(longName));
    EXPECT_TRUE(leftovers(outDir()).isEmpty()) << leftovers(outDir()).join(' ').toStdString();
}

// Stands in for an editor saving the source while it is compressed: a new file renamed over it.
QString g_editedSource;
QByteArray g_editedBytes;
safewriter::Step g_editAt;
std::atomic<bool> g_edited{false};

bool saveSourceAnew(safewriter::Step step)
{
    if (step == g_editAt && !g_edited.exchange(true)) {
        writeFile(g_editedSource + ".new", g_editedBytes);
        ::rename(QFile::encodeName(g_editedSource + ".new").constData(), QFile::encodeName(g_editedSource).constData());
    }
    return false;
}

// Replacing originals: a source saved anew between its reading and the swap keeps the new
// version; the row says so and nothing is cached. The next batch compresses the new version.
TEST_F(BatchRunTest, SourceSavedAnewWhileCompressedIsKept)
{
    m_output.setConvertToSourceFolder(true);
    m_output.setOverwriteExisting(true);
    m_compression.setCompressionMode(CompressionSettings::Lossless);
    m_compression.setOptimizationLevel(2);
    for (const safewriter::Step step : {safewriter::Step::Begin, safewriter::Step::SyncTemp, safewriter::Step::Rename}) {
        SCOPED_TRACE(int(step));
        const QString name = QStringLiteral("photo%1.png").arg(int(step));
        const int row = queue(name, pngBytes(makeTestImage(120, 90, false, 60 + int(step))));
        g_editedSource = sourcePath(name);
        g_editedBytes = pngBytes(makeTestImage(120, 90, true, 70 + int(step)));
        g_editAt = step;
        g_edited = false;
        safewriter::setStepHook(saveSourceAnew);
        runBatch({row});
        safewriter::setStepHook(nullptr);
        ASSERT_TRUE(g_edited);

        EXPECT_EQ(item(row)->status(), ImageSettings::Error);
        EXPECT_EQ(item(row)->errorMessage(), "The file changed while it was compressed");
        EXPECT_EQ(fixtures::readFile(sourcePath(name)), g_editedBytes);
        EXPECT_TRUE(leftovers(m_dir.path()).isEmpty()) << leftovers(m_dir.path()).join(' ').toStdString();
        EXPECT_FALSE(cachedOutputs().contains(sourcePath(name)));

        runBatch({row});
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        EXPECT_EQ(item(row)->outputPath(), sourcePath(name));
        expectValidOutput(sourcePath(name), "png");
        const QImage now(sourcePath(name));
        EXPECT_EQ(fixtures::maxChannelDifference(now, QImage::fromData(g_editedBytes)), 0);
    }
}

// Replacing originals in place: later batches with the same settings find the program's own
// outputs done, also after a restart, and never encode them again (each pass would lose more).
TEST_F(BatchRunTest, ReplacedOriginalsAreDoneInLaterBatches)
{
    m_output.setConvertToSourceFolder(true);
    m_output.setOverwriteExisting(true);
    m_compression.setCompressionMode(CompressionSettings::Auto);
    m_compression.setQuality(70);
    const QStringList names = {"a.jpg", "b.png", "c.webp", "d.jpg"};
    queue(names[0], ImageCodecs::encodeJpegMozjpeg(makeTestImage(160, 120, false, 81), 97));
    queue(names[1], pngBytes(makeTestImage(120, 90, false, 82)));
    queue(names[2], ImageCodecs::writeWebP(makeTestImage(128, 96, false, 83), 95));
    queue(names[3], ImageCodecs::encodeJpegMozjpeg(makeTestImage(96, 64, false, 84), 98));

    runBatch(allRows());
    QHash<QString, FileStamp> stamps;
    QHash<QString, QByteArray> bytes;
    for (int row = 0; row < names.size(); ++row) {
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        ASSERT_EQ(item(row)->outputPath(), sourcePath(names[row]));
        stamps.insert(names[row], stampOf(sourcePath(names[row])));
        bytes.insert(names[row], fixtures::readFile(sourcePath(names[row])));
    }

    for (const bool restarted : {false, true, false}) {
        SCOPED_TRACE(restarted ? "after a restart" : "same engine");
        if (restarted) {
            m_engine.reset();
            m_engine = std::make_unique<CompressionEngine>();
            m_engine->setModel(&m_model);
            m_engine->setSettings(&m_compression, &m_resize, &m_output);
        }
        QSignalSpy written(m_engine.get(), &CompressionEngine::fileWritten);
        runBatch(allRows());
        EXPECT_EQ(m_engine->succeededCount(), names.size());
        EXPECT_EQ(written.count(), names.size());
        for (int row = 0; row < names.size(); ++row) {
            SCOPED_TRACE(names[row].toStdString());
            EXPECT_EQ(item(row)->status(), ImageSettings::Done);
            EXPECT_EQ(item(row)->outputPath(), sourcePath(names[row]));
            EXPECT_EQ(stampOf(sourcePath(names[row])), stamps.value(names[row]));
            EXPECT_EQ(fixtures::readFile(sourcePath(names[row])), bytes.value(names[row]));
        }
    }

    // The cache file keeps its records as they were: every one has the five members it always had.
    QFile file(QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath("compression_cache.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray records = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_FALSE(records.isEmpty());
    for (const QJsonValue &record : records) {
        const QJsonObject o = record.toObject();
        for (const char *member : {"key", "outputPath", "compressedSize", "originalSize", "timestamp"})
            EXPECT_TRUE(o.contains(QLatin1String(member))) << member;
    }

    // Another setting is another result: the outputs are compressed again.
    m_compression.setQuality(60);
    runBatch(allRows());
    int rewritten = 0;
    for (int row = 0; row < names.size(); ++row)
        rewritten += stampOf(sourcePath(names[row])) == stamps.value(names[row]) ? 0 : 1;
    EXPECT_GT(rewritten, 0);
}

// Photos large enough that a target-size search takes several steps.
QList<QByteArray> searchablePhotos(int count)
{
    QList<QByteArray> photos;
    for (int i = 0; i < count; ++i)
        photos.append(ImageCodecs::encodeJpegMozjpeg(makeTestImage(480 + 16 * i, 360, false, 11 + i), 97));
    return photos;
}

// Cancelling at any moment: no temporary file, nothing left Pending or Compressing, and a
// search cut short is never cached (a later identical batch gives the uncancelled results).
TEST_F(BatchRunTest, CancelAtAnyMoment)
{
    m_compression.setOutputFormat(CompressionSettings::JPEG);
    m_compression.setCompressionMode(CompressionSettings::TargetSize);
    m_compression.setTargetFileSize(9000);
    const QList<QByteArray> photos = searchablePhotos(5);

    const auto queueCopies = [&](const QString &folder) {
        m_model.removeAll();
        QDir().mkpath(m_dir.filePath(folder));
        for (int i = 0; i < photos.size(); ++i)
            queue(folder + QString("/p%1.jpg").arg(i), photos[i]);
    };
    const auto sizesByName = [&] {
        QHash<QString, qint64> sizes;
        for (int row = 0; row < m_model.rowCount(); ++row) {
            EXPECT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
            sizes.insert(item(row)->fileName(), item(row)->compressedSize());
        }
        return sizes;
    };

    m_output.setDirPath(m_dir.filePath("reference/out"));
    queueCopies("reference");
    runBatch(allRows());
    const QHash<QString, qint64> reference = sizesByName();

    // When to cancel: after the n-th item was taken (n = -1: at once), and after a delay.
    const struct
    {
        int afterTaken;
        int delayMs;
    } moments[] = {{-1, 0}, {0, 0}, {0, 3}, {0, 10}, {1, 5}, {1, 25}, {2, 15}, {3, 40}, {4, 2}};
    int caseNo = 0;
    for (const auto &moment : moments) {
        const QString folder = QString("case%1").arg(caseNo++);
        SCOPED_TRACE(folder.toStdString());
        m_output.setDirPath(m_dir.filePath(folder + "/out"));
        queueCopies(folder);
        int taken = 0;
        bool armed = true;
        for (int row = 0; row < m_model.rowCount(); ++row) {
            ImageSettings *it = item(row);
            QObject::connect(it, &ImageSettings::statusChanged, it, [&, it] {
                if (armed && it->status() == ImageSettings::Compressing && taken++ == moment.afterTaken)
                    QTimer::singleShot(moment.delayMs, m_engine.get(), [&] {
                        if (armed) // not once this batch is over
                            m_engine->cancel();
                    });
            });
        }
        QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
        m_engine->compressIndices(allRows());
        if (moment.afterTaken < 0)
            m_engine->cancel();
        ASSERT_TRUE(finished.wait(kBatchTimeoutMs));

        EXPECT_TRUE(leftovers(m_dir.filePath(folder)).isEmpty());
        for (int row = 0; row < m_model.rowCount(); ++row) {
            const ImageSettings *it = item(row);
            EXPECT_TRUE(it->status() == ImageSettings::Ready || it->status() == ImageSettings::Done) << it->status();
            if (it->status() == ImageSettings::Done)
                EXPECT_EQ(QFileInfo(it->outputPath()).size(), it->compressedSize());
        }
        EXPECT_EQ(m_engine->processedCount(), m_engine->succeededCount() + m_engine->failedCount());
        EXPECT_EQ(m_engine->failedCount(), 0);

        armed = false;
        runBatch(allRows());
        EXPECT_EQ(sizesByName(), reference);
    }
}

// Holds the batch's first encoding on the engine's encoding thread until released, as an
// encoder that cannot stop would: the coordinator sees its item in work. Shared with the probe,
// which may outlive the test's scope while the held encoding runs on.
struct EncodingHold
{
    std::atomic_bool holding{false};
    std::atomic_bool released{false};
    std::atomic_int encodings{0}; // started, the held one included
    std::atomic_int encoded{0};   // ended

    static std::shared_ptr<EncodingHold> make() { return std::make_shared<EncodingHold>(); }

    static CompressionEngine::ItemProbe probe(const std::shared_ptr<EncodingHold> &hold)
    {
        CompressionEngine::ItemProbe probe;
        probe.encoding = [hold](const QString &) {
            if (hold->encodings++ > 0)
                return;
            hold->holding = true;
            const QDeadlineTimer ceiling(waits::kCeilingMs);
            while (!hold->released && !ceiling.hasExpired())
                QThread::msleep(2);
            hold->holding = false;
        };
        probe.encoded = [hold](const QString &, qint64, const CompressionEngine::StageTimes &) { ++hold->encoded; };
        return probe;
    }
};

QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// Cancel ends the batch while its item is still in work, without waiting for the encoding: that
// item and the ones not taken wait again, nothing is written, and the encoding's result, when it
// ends, goes nowhere. The next batch then compresses them all.
TEST_F(BatchRunTest, CancelEndsTheBatchWhileItsItemIsStillInWork)
{
    m_compression.setOutputFormat(CompressionSettings::JPEG);
    const QList<QByteArray> photos = searchablePhotos(3);
    for (int i = 0; i < photos.size(); ++i)
        queue(QString("p%1.jpg").arg(i), photos[i]);
    const auto hold = EncodingHold::make();
    m_engine->setItemProbe(EncodingHold::probe(hold));

    QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
    QSignalSpy cancelling(m_engine.get(), &CompressionEngine::cancellingChanged);
    QSignalSpy written(m_engine.get(), &CompressionEngine::fileWritten);
    m_engine->compressAll();
    ASSERT_TRUE(waits::until([&] { return hold->holding.load(); }));
    EXPECT_FALSE(m_engine->isCancelling());

    m_engine->cancel();
    EXPECT_TRUE(m_engine->isCancelling());
    EXPECT_EQ(cancelling.count(), 1);
    EXPECT_EQ(m_engine->etaSeconds(), -1);
    m_engine->cancel();
    EXPECT_EQ(cancelling.count(), 1);

    ASSERT_TRUE(finished.wait(kBatchTimeoutMs));
    EXPECT_TRUE(hold->holding) << "the batch waited for the item in work";
    EXPECT_FALSE(m_engine->isRunning());
    EXPECT_FALSE(m_engine->isCancelling());
    EXPECT_EQ(cancelling.count(), 2);
    EXPECT_EQ(m_engine->processedCount(), 0);
    EXPECT_EQ(written.count(), 0);
    for (int row = 0; row < m_model.rowCount(); ++row)
        EXPECT_EQ(item(row)->status(), ImageSettings::Ready) << row;
    EXPECT_TRUE(filesIn(outDir()).isEmpty()) << filesIn(outDir()).join(' ').toStdString();

    // Released, the encoding ends; its result reaches neither a file nor a row.
    hold->released = true;
    ASSERT_TRUE(waits::until([&] { return hold->encoded.load() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(filesIn(outDir()).isEmpty());
    EXPECT_EQ(written.count(), 0);
    EXPECT_EQ(item(0)->status(), ImageSettings::Ready);

    m_engine->setItemProbe({});
    runBatch(allRows());
    EXPECT_EQ(written.count(), photos.size());
    EXPECT_EQ(filesIn(outDir()).size(), photos.size());
    for (int row = 0; row < m_model.rowCount(); ++row) {
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        EXPECT_EQ(QFileInfo(item(row)->outputPath()).size(), item(row)->compressedSize());
    }
}

// One encoding at a time, also across batches: the next batch's encoding waits for the one a
// cancelled batch left behind (so that its memory is not held twice), and a cancel of that
// waiting batch ends it at once as well.
TEST_F(BatchRunTest, ABatchAfterACancelledOneWaitsForTheEncodingLeftBehind)
{
    m_compression.setOutputFormat(CompressionSettings::WebP);
    const QList<QByteArray> photos = searchablePhotos(2);
    queue("first.jpg", photos[0]);
    queue("second.jpg", photos[1]);
    const auto hold = EncodingHold::make();
    m_engine->setItemProbe(EncodingHold::probe(hold));
    QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
    m_engine->compressIndices({0});
    ASSERT_TRUE(waits::until([&] { return hold->holding.load(); }));
    m_engine->cancel();
    ASSERT_TRUE(finished.wait(kBatchTimeoutMs));

    // Whether each later encoding started only once the held one was released.
    auto startedAfterRelease = std::make_shared<QList<bool>>();
    auto mutex = std::make_shared<QMutex>();
    CompressionEngine::ItemProbe later;
    later.encoding = [hold, startedAfterRelease, mutex](const QString &) {
        QMutexLocker lock(mutex.get());
        startedAfterRelease->append(hold->released.load());
    };
    m_engine->setItemProbe(later);

    m_engine->compressIndices({1});
    ASSERT_TRUE(waits::until([&] { return item(1)->status() == ImageSettings::Compressing; }));
    m_engine->cancel();
    ASSERT_TRUE(finished.wait(kBatchTimeoutMs));
    EXPECT_TRUE(hold->holding);
    EXPECT_EQ(item(1)->status(), ImageSettings::Ready);

    QSignalSpy written(m_engine.get(), &CompressionEngine::fileWritten);
    m_engine->compressIndices({1});
    hold->released = true;
    ASSERT_TRUE(finished.wait(kBatchTimeoutMs));
    ASSERT_EQ(item(1)->status(), ImageSettings::Done) << item(1)->errorMessage().toStdString();
    EXPECT_EQ(item(0)->status(), ImageSettings::Ready);
    EXPECT_EQ(written.count(), 1);
    EXPECT_EQ(filesIn(outDir()), QStringList({"second.webp"}));
    expectValidOutput(item(1)->outputPath(), "webp");
    QMutexLocker lock(mutex.get());
    EXPECT_EQ(*startedAfterRelease, QList<bool>({true})) << "the cancelled second batch encoded nothing";
}

// The engine goes only once the encoding a cancelled batch left behind has ended: no thread of
// its outlives it, and that encoding writes nothing.
TEST_F(BatchRunTest, DestroyedAfterACancelWaitsForTheEncodingLeftBehind)
{
    const QList<QByteArray> photos = searchablePhotos(1);
    queue("p.jpg", photos[0]);
    const auto hold = EncodingHold::make();
    m_engine->setItemProbe(EncodingHold::probe(hold));
    QSignalSpy finished(m_engine.get(), &CompressionEngine::finished);
    m_engine->compressAll();
    ASSERT_TRUE(waits::until([&] { return hold->holding.load(); }));
    m_engine->cancel();
    ASSERT_TRUE(finished.wait(kBatchTimeoutMs));

    std::atomic_bool destroying{false};
    std::thread releaser([&] {
        const QDeadlineTimer ceiling(waits::kCeilingMs);
        while (!destroying && !ceiling.hasExpired())
            QThread::msleep(2);
        hold->released = true;
    });
    destroying = true;
    m_engine.reset();
    releaser.join();
    EXPECT_EQ(hold->encoded.load(), 1);
    EXPECT_TRUE(filesIn(outDir()).isEmpty());
    EXPECT_EQ(item(0)->status(), ImageSettings::Ready);
}

// The engine is a child of the window's controller and is destroyed with it, after the owner's
// own part is gone: applying what its workers posted must not run what was posted to the owner,
// which would find it half destroyed.
TEST_F(BatchRunTest, DestroyedWithItsOwnerRunsNothingPostedToTheOwner)
{
    bool ran = false;
    auto *owner = new QObject;
    new CompressionEngine(owner);
    QMetaObject::invokeMethod(owner, [&ran] { ran = true; }, Qt::QueuedConnection);
    delete owner;
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// Destroying the engine mid-batch, as at shut-down, while outputs replace their sources: every
// source is still a whole image (old or new), nothing temporary is left, no item hangs.
TEST_F(BatchRunTest, DestroyedDuringBatchLosesNoFile)
{
    m_output.setConvertToSourceFolder(true);
    m_compression.setOutputFormat(CompressionSettings::SameAsSource);
    m_compression.setQuality(50);
    const QList<QByteArray> photos = searchablePhotos(6);

    for (int afterWritten : {0, 1, 3}) {
        SCOPED_TRACE(afterWritten);
        const QString folder = QString("destroy%1").arg(afterWritten);
        QDir().mkpath(m_dir.filePath(folder));
        m_model.removeAll();
        for (int i = 0; i < photos.size(); ++i)
            queue(folder + QString("/p%1.jpg").arg(i), photos[i]);
        m_engine = std::make_unique<CompressionEngine>();
        m_engine->setModel(&m_model);
        m_engine->setSettings(&m_compression, &m_resize, &m_output);

        QSignalSpy written(m_engine.get(), &CompressionEngine::fileWritten);
        m_engine->compressAll();
        while (written.count() < afterWritten)
            ASSERT_TRUE(written.wait(kBatchTimeoutMs));
        m_engine.reset();

        EXPECT_TRUE(leftovers(m_dir.filePath(folder)).isEmpty());
        for (int row = 0; row < m_model.rowCount(); ++row) {
            const ImageSettings *it = item(row);
            SCOPED_TRACE(it->fileName().toStdString());
            EXPECT_TRUE(it->status() == ImageSettings::Ready || it->status() == ImageSettings::Done) << it->status();
            const QString path = it->source().toLocalFile();
            const QImage image(path);
            EXPECT_EQ(image.size(), QSize(480 + 16 * row, 360));
            if (it->status() == ImageSettings::Done) {
                EXPECT_EQ(it->outputPath(), path);
                EXPECT_EQ(QFileInfo(path).size(), it->compressedSize());
            }
        }
    }
}

} // namespace

// A target mode tells each finished item the size it aimed at, so a result above it shows as
// missed; the item still counts as done.
TEST_F(BatchRunTest, ItemsKnowTheTargetTheirResultAimedAt)
{
    const QByteArray photo = ImageCodecs::encodeJpegMozjpeg(fixtures::makeTexturedImage(640, 480, 5), 97);
    const struct
    {
        const char *name;
        int mode;
        qint64 targetBytes;
        int targetPercent;
        bool missed;
    } cases[] = {
        {"tiny-target.jpg", CompressionSettings::TargetSize, 600, 50, true},
        {"roomy-target.jpg", CompressionSettings::TargetSize, 50'000'000, 50, false},
        {"tiny-percent.jpg", CompressionSettings::TargetPercent, 0, 1, true},
        {"no-target.jpg", CompressionSettings::Auto, 600, 50, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int row = queue(c.name, photo);
        m_compression.setCompressionMode(CompressionSettings::CompressionMode(c.mode));
        if (c.targetBytes > 0)
            m_compression.setTargetFileSize(c.targetBytes);
        m_compression.setTargetPercent(c.targetPercent);
        runBatch({row});
        ImageSettings *it = item(row);
        ASSERT_EQ(it->status(), ImageSettings::Done) << it->errorMessage().toStdString();
        // The status bar's "Done" counts it.
        EXPECT_EQ(m_engine->succeededCount(), 1);
        const qint64 expectedTarget = c.mode == CompressionSettings::TargetSize ? c.targetBytes
            : c.mode == CompressionSettings::TargetPercent ? std::max<qint64>(1, (photo.size() * c.targetPercent + 50) / 100)
                                                           : 0;
        EXPECT_EQ(it->targetSize(), expectedTarget);
        EXPECT_EQ(it->targetMissed(), c.missed) << it->compressedSize() << " for " << it->targetSize();
        EXPECT_EQ(it->targetMissed(), expectedTarget > 0 && it->compressedSize() > expectedTarget);
    }
}

namespace {

// The cache file's records of one output path.
QList<QJsonObject> cachedRecordsOf(const QString &outputPath)
{
    QFile file(QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath("compression_cache.json"));
    QList<QJsonObject> found;
    if (!file.open(QIODevice::ReadOnly))
        return found;
    for (const QJsonValue &record : QJsonDocument::fromJson(file.readAll()).array())
        if (record.toObject().value("outputPath").toString() == outputPath)
            found.append(record.toObject());
    return found;
}

} // namespace

// A source that another picture replaced while it waited in the queue is compressed as the file
// it now is, and every figure is of that file: the row's size, dimensions and information, the
// queue's total, the batch's totals, the savings of all time and the cache record.
TEST_F(BatchRunTest, SourceReplacedWhileQueuedIsReportedAsTheFileEncoded)
{
    m_compression.setQuality(60);
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "replacing originals" : "into the output folder");
        m_output.setConvertToSourceFolder(inPlace);
        const QString name = inPlace ? "in-place.jpg" : "to-folder.jpg";
        const int row = queue(name, ImageCodecs::encodeJpegMozjpeg(makeTestImage(640, 480, false, 93), 98));
        ImageSettings *it = item(row);
        ASSERT_TRUE(waits::until([it] { return it->cachedImageInfo().contains("width"); }));
        ASSERT_EQ(it->cachedImageInfo().value("width").toInt(), 640);
        const qint64 queueTotal = m_model.totalSize();
        const qint64 queuedSize = it->originalSize();

        // Saved over by another picture, as an editor or a copy would.
        const QByteArray other = ImageCodecs::encodeJpegMozjpeg(makeTestImage(256, 192, false, 94), 97);
        ASSERT_TRUE(writeFile(sourcePath(name) + ".new", other));
        ASSERT_EQ(::rename(QFile::encodeName(sourcePath(name) + ".new").constData(),
                           QFile::encodeName(sourcePath(name)).constData()), 0);
        ASSERT_LT(other.size(), queuedSize / 3);

        const qint64 lifetimeBefore = m_engine->lifetimeSavedBytes();
        runBatch({row});
        ASSERT_EQ(it->status(), ImageSettings::Done) << it->errorMessage().toStdString();
        EXPECT_EQ(QImage(it->outputPath()).size(), QSize(256, 192));
        EXPECT_EQ(it->originalSize(), other.size());
        EXPECT_EQ(it->cachedImageInfo().value("width").toInt(), 256);
        EXPECT_EQ(it->cachedImageInfo().value("height").toInt(), 192);
        EXPECT_EQ(m_model.totalSize(), queueTotal - queuedSize + other.size());
        EXPECT_EQ(m_engine->totalOriginalSize(), other.size());
        EXPECT_EQ(m_engine->totalCompressedSize(), it->compressedSize());
        EXPECT_NEAR(it->savingsPercent(), m_engine->totalSavingsPercent(), 1e-9);
        EXPECT_EQ(m_engine->lifetimeSavedBytes(), lifetimeBefore + other.size() - it->compressedSize());
        const QList<QJsonObject> records = cachedRecordsOf(it->outputPath());
        ASSERT_FALSE(records.isEmpty());
        for (const QJsonObject &record : records)
            EXPECT_EQ(record.value("originalSize").toInteger(), other.size());
    }
}

namespace {

QString cacheFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

// The value of the mark an output written over its source carries, as getfattr reads it from
// the file system; empty when there is none (or getfattr is missing).
QString markOf(const QString &path)
{
    QString value;
    if (fixtures::runTool("getfattr", {"--only-values", "--absolute-names", "-n", "user.com.quorvia.tindrel.output", path},
                          &value) != 0)
        return {};
    return value.trimmed();
}

} // namespace

// Replacing originals, then losing the cache: a cache file cut short is moved aside and reported
// once, a deleted cache folder is just gone, and in both cases the next batch still finds the
// program's own outputs done by the mark each carries, so no output is encoded a second time. A
// file edited afterwards (its mark kept, its content not) is compressed again.
TEST_F(BatchRunTest, ReplacedOriginalsAreRecognisedWithoutTheCache)
{
    m_output.setConvertToSourceFolder(true);
    m_output.setOverwriteExisting(true);
    m_compression.setCompressionMode(CompressionSettings::SmartLossy);
    const QStringList names = {"a.jpg", "b.jpg", "c.jpg"};
    for (int i = 0; i < names.size(); ++i)
        queue(names[i], ImageCodecs::encodeJpegMozjpeg(fixtures::makePhotoLikeImage(320 + 32 * i, 240, 101 + i), 97));
    runBatch(allRows());
    QHash<QString, QByteArray> bytes;
    for (int row = 0; row < names.size(); ++row) {
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        bytes.insert(names[row], fixtures::readFile(sourcePath(names[row])));
    }
    if (fixtures::haveTool("getfattr")) {
        const QString settingsHash = CompressionCache::computeSettingsHash(m_engine->captureSettings());
        const std::atomic_bool never{false};
        for (const QString &name : names) {
            const QString mark = markOf(sourcePath(name));
            EXPECT_TRUE(mark.contains(settingsHash)) << qPrintable(mark);
            EXPECT_TRUE(mark.contains(CompressionCache::computeFileHash(sourcePath(name), never))) << qPrintable(mark);
        }
    }

    const QString cacheFile = QDir(cacheFolder()).filePath("compression_cache.json");
    const auto restartWith = [&](const std::function<void()> &damage) {
        m_engine.reset(); // saves the cache
        damage();
        m_engine = std::make_unique<CompressionEngine>();
        m_engine->setModel(&m_model);
        m_engine->setSettings(&m_compression, &m_resize, &m_output);
    };
    const struct
    {
        const char *name;
        std::function<void()> damage;
        bool told;
    } losses[] = {
        {"cut short", [&] {
             const QByteArray whole = fixtures::readFile(cacheFile);
             ASSERT_GT(whole.size(), 700);
             ASSERT_TRUE(writeFile(cacheFile, whole.left(700)));
         }, true},
        {"cache folder deleted", [&] { ASSERT_TRUE(QDir(cacheFolder()).removeRecursively()); }, false},
    };
    for (const auto &loss : losses) {
        SCOPED_TRACE(loss.name);
        restartWith(loss.damage);
        const auto replaced = m_engine->takeCacheReplacement();
        EXPECT_EQ(replaced.has_value(), loss.told);
        EXPECT_FALSE(m_engine->takeCacheReplacement().has_value()) << "told twice";
        if (loss.told && replaced) {
            EXPECT_TRUE(QFileInfo(replaced->movedTo).isFile());
            EXPECT_EQ(fixtures::readFile(replaced->movedTo).size(), 700);
        }
        const qint64 lifetimeBefore = m_engine->lifetimeSavedBytes();
        runBatch(allRows());
        EXPECT_EQ(m_engine->succeededCount(), names.size());
        EXPECT_EQ(m_engine->lifetimeSavedBytes(), lifetimeBefore);
        for (int row = 0; row < names.size(); ++row) {
            SCOPED_TRACE(names[row].toStdString());
            EXPECT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
            EXPECT_EQ(item(row)->outputPath(), sourcePath(names[row]));
            EXPECT_EQ(item(row)->compressedSize(), bytes.value(names[row]).size());
            EXPECT_TRUE(fixtures::readFile(sourcePath(names[row])) == bytes.value(names[row])) << "encoded a second time";
        }
    }

    // Edited in place: the mark stays on the file, its content no longer matches it.
    const QByteArray edited = ImageCodecs::encodeJpegMozjpeg(makeTestImage(320, 240, true, 111), 96);
    {
        QFile file(sourcePath(names[0]));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write(edited), edited.size());
        ASSERT_TRUE(file.resize(edited.size()));
    }
    if (fixtures::haveTool("getfattr"))
        EXPECT_FALSE(markOf(sourcePath(names[0])).isEmpty()) << "an in-place save keeps the attribute";
    restartWith([&] { ASSERT_TRUE(QDir(cacheFolder()).removeRecursively()); });
    runBatch(allRows());
    for (int row = 0; row < names.size(); ++row)
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
    const QByteArray now = fixtures::readFile(sourcePath(names[0]));
    EXPECT_NE(now, edited) << "the edited file was not compressed";
    EXPECT_EQ(QImage::fromData(now).size(), QSize(320, 240));
    EXPECT_TRUE(fixtures::readFile(sourcePath(names[1])) == bytes.value(names[1]));
    EXPECT_TRUE(fixtures::readFile(sourcePath(names[2])) == bytes.value(names[2]));
}

// Two names of one file in the queue, originals replaced: each name ends with a compressed file of
// its own, and both rows say that the hard link was broken.
TEST_F(BatchRunTest, HardLinkedPairInTheQueueIsSplitAndTheRowsSaySo)
{
    m_output.setConvertToSourceFolder(true);
    m_output.setOverwriteExisting(true);
    const QByteArray original = ImageCodecs::encodeJpegMozjpeg(makeTestImage(200, 150, false, 121), 97);
    const int first = queue("first.jpg", original);
    ASSERT_EQ(::link(QFile::encodeName(sourcePath("first.jpg")).constData(),
                     QFile::encodeName(sourcePath("second.jpg")).constData()), 0);
    ASSERT_EQ(m_model.insertImages(m_model.rowCount(), {QUrl::fromLocalFile(sourcePath("second.jpg"))}, {}), 1);
    const int second = first + 1;
    runBatch(allRows());
    const QString note = QCoreApplication::translate("CompressionEngine", "Hard link broken: now a separate file");
    struct stat a {}, b {};
    ASSERT_EQ(::stat(QFile::encodeName(sourcePath("first.jpg")).constData(), &a), 0);
    ASSERT_EQ(::stat(QFile::encodeName(sourcePath("second.jpg")).constData(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    for (const int row : {first, second}) {
        SCOPED_TRACE(item(row)->fileName().toStdString());
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        EXPECT_EQ(item(row)->outputPath(), item(row)->source().toLocalFile());
        EXPECT_EQ(item(row)->errorMessage(), note);
        EXPECT_EQ(QImage(item(row)->outputPath()).size(), QSize(200, 150));
        EXPECT_LT(QFileInfo(item(row)->outputPath()).size(), original.size());
    }
}

// Where the file system keeps no extended attributes (ramfs, in a private mount namespace of a
// child process), outputs written over their sources go without a mark and the batch works as
// before: Done, the cache alone recognising its outputs, the source stepping aside for the
// moment of the swap. Without the cache such outputs are compressed again.
TEST_F(BatchRunTest, WithoutExtendedAttributesReplacedOriginalsRestOnTheCache)
{
    if (!qEnvironmentVariableIsSet("TINDREL_RAMFS_CHILD")) {
        QProcessEnvironment child;
        child.insert(QStringLiteral("TINDREL_RAMFS_CHILD"), QStringLiteral("1"));
        const writertest::ChildRun run = writertest::runChild(
            QStringLiteral("BatchRunTest.WithoutExtendedAttributesReplacedOriginalsRestOnTheCache"), child);
        if (run.skipped())
            GTEST_SKIP() << qPrintable(run.output.section("CHILD-SKIP", 1).section('\n', 0, 0));
        EXPECT_TRUE(run.passed()) << qPrintable(run.output);
        const qsizetype told = run.output.indexOf("without the cache");
        if (told >= 0)
            std::printf("%s\n", qPrintable(run.output.mid(told).section('\n', 0, 0)));
        return;
    }
    const QByteArray dir = QFile::encodeName(m_dir.path());
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("ramfs", dir.constData(), "ramfs", 0, nullptr) != 0) {
        std::printf("CHILD-SKIP no private ramfs mount here (%s)\n", std::strerror(errno));
        return;
    }
    ASSERT_TRUE(writeFile(sourcePath("probe"), "x"));
    ASSERT_NE(::setxattr(QFile::encodeName(sourcePath("probe")).constData(), "user.probe", "1", 1, 0), 0);
    ASSERT_EQ(errno, ENOTSUP);
    ASSERT_TRUE(QFile::remove(sourcePath("probe")));

    m_output.setConvertToSourceFolder(true);
    m_output.setOverwriteExisting(true);
    m_compression.setCompressionMode(CompressionSettings::SmartLossy);
    const QStringList names = {"a.jpg", "b.jpg"};
    for (int i = 0; i < names.size(); ++i)
        queue(names[i], ImageCodecs::encodeJpegMozjpeg(fixtures::makePhotoLikeImage(320, 240, 131 + i), 97));
    QHash<QString, QByteArray> before;
    for (const QString &name : names)
        before.insert(name, fixtures::readFile(sourcePath(name)));
    runBatch(allRows());
    QHash<QString, QByteArray> bytes;
    for (int row = 0; row < names.size(); ++row) {
        ASSERT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        bytes.insert(names[row], fixtures::readFile(sourcePath(names[row])));
        EXPECT_FALSE(bytes.value(names[row]) == before.value(names[row]));
        EXPECT_EQ(QImage(sourcePath(names[row])).size(), QSize(320, 240));
        char value[8];
        EXPECT_LT(::getxattr(QFile::encodeName(sourcePath(names[row])).constData(), "user.com.quorvia.tindrel.output",
                             value, sizeof value), 0);
    }
    EXPECT_TRUE(leftovers(m_dir.path()).isEmpty()) << leftovers(m_dir.path()).join(' ').toStdString();

    runBatch(allRows());
    for (int row = 0; row < names.size(); ++row) {
        EXPECT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        EXPECT_TRUE(fixtures::readFile(sourcePath(names[row])) == bytes.value(names[row])) << "encoded a second time";
    }

    m_engine.reset();
    ASSERT_TRUE(QDir(cacheFolder()).removeRecursively());
    m_engine = std::make_unique<CompressionEngine>();
    m_engine->setModel(&m_model);
    m_engine->setSettings(&m_compression, &m_resize, &m_output);
    runBatch(allRows());
    int again = 0;
    for (int row = 0; row < names.size(); ++row) {
        EXPECT_EQ(item(row)->status(), ImageSettings::Done) << item(row)->errorMessage().toStdString();
        again += fixtures::readFile(sourcePath(names[row])) == bytes.value(names[row]) ? 0 : 1;
    }
    std::printf("without the cache, %d of %d outputs were compressed again\n", again, int(names.size()));
}
