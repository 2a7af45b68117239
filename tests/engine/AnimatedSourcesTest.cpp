// Files of several pictures (animations, pages, HEIF collections and sequences) in a batch, over
// every output format and mode: none is written as its first picture and reported done. Lossless
// to the same format keeps such a file as it is; everything else refuses it on its row.

#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include "Fixtures.h"
#include "HeifFixtures.h"
#include "PictureFixtures.h"
#include "Waits.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

class TemporaryHome : public ::testing::Environment
{
public:
    // Registered as a global environment, so useTemporaryHome runs before the first test of this
    // program.
    void SetUp() override { fixtures::useTemporaryHome(); }
};
// The pointer is kept only so that registration happens during static initialisation; googletest
// owns the environment object.
const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// The upper bound on the wait for one batch of all six sources.
constexpr int kBatchTimeoutMs = waits::ceiling(300000);

// The count and word together form the text a refused row's message must contain, for example "3
// frames".
struct Source
{
    QString name;
    QByteArray bytes;
    int count;
    QString word;      // how the row names the pictures
    bool keepable;     // a format the encoders write, which Lossless keeps as it is
    QStringList check; // tool and arguments before the path that shows every picture of a kept output
    QString shows;     // what its output holds then
};

QList<QImage> frames(int count)
{
    return fixtures::distinctFrames(count, 48, 32);
}

QList<Source> sources()
{
    fixtures::HeifFixtureOptions collection;
    // The primary image plus the two frames after the first make three images, which matches this
    // source's count of 3.
    collection.moreImages = frames(3).mid(1);
    collection.exif = fixtures::makeExifOrientationBlock(1);
    // In each check list, the first entry is the tool, and the written path is appended after the
    // remaining arguments.
    return {
        {"anim-webp.webp", fixtures::animatedWebp(frames(3)), 3, "frames", true, {"webpmux", "-info"}, "Number of frames: 3"},
        {"anim-png.png", fixtures::animatedPng(frames(3)), 3, "frames", true, {"pngcheck", "-v"}, "fdAT"},
        {"anim-gif.gif", fixtures::animatedGif(frames(3)), 3, "frames", false, {}, ""},
        {"pages.tif", fixtures::multiPageTiff(frames(2)), 2, "pages", false, {}, ""},
        // With EXIF, which the writer rewrites in the container.
        {"sequence.avif", fixtures::avifSequence(frames(3), fixtures::makeExifOrientationBlock(1)), 3, "frames", true,
         {"avifdec", "--info"}, "3 frames"},
        {"collection.heic", fixtures::makeHeif(frames(1).first(), collection), 3, "images", true, {"heif-info"},
         "(id=3)"},
    };
}

QByteArray sha256(const QString &path)
{
    return QCryptographicHash::hash(fixtures::readFile(path), QCryptographicHash::Sha256);
}

const char *formatName(CompressionSettings::OutputFormat format)
{
    // The array is indexed by the enum value, so its order has to follow the enum's order.
    static const char *const names[] = {"same as source", "JPEG", "PNG", "WebP", "HEIC", "AVIF"};
    return names[format];
}

const char *modeName(CompressionSettings::CompressionMode mode)
{
    // The same indexing rule applies here: the order must follow CompressionMode.
    static const char *const names[] = {"Auto", "Lossless", "TargetSize", "TargetPercent", "SmartLossy"};
    return names[mode];
}

} // namespace

TEST(AnimatedSources, NoOutputLosesPicturesAndRowsSayWhy)
{
    const QList<Source> all = sources();
    // An empty fixture would make every later expectation meaningless, so the test stops before
    // any batch runs.
    for (const Source &s : all)
        ASSERT_FALSE(s.bytes.isEmpty()) << qPrintable(s.name);
    struct Run
    {
        CompressionSettings::OutputFormat format;
        CompressionSettings::CompressionMode mode;
        bool resize;
    };
    // Six formats times four modes give 24 runs, plus one resized run makes 25.
    QList<Run> runs;
    for (const auto format : {CompressionSettings::SameAsSource, CompressionSettings::JPEG, CompressionSettings::PNG,
                              CompressionSettings::WebP, CompressionSettings::HEIC, CompressionSettings::AVIF})
        for (const auto mode : {CompressionSettings::Auto, CompressionSettings::Lossless, CompressionSettings::TargetSize,
                                CompressionSettings::SmartLossy})
            runs.append({format, mode, false});
    // A resize changes the pictures: nothing passes through then.
    runs.append({CompressionSettings::SameAsSource, CompressionSettings::Lossless, true});

    for (const Run &run : runs) {
        SCOPED_TRACE(testing::Message() << formatName(run.format) << ", " << modeName(run.mode)
                                        << (run.resize ? ", resized" : ""));
        // A fresh directory, model and engine for each run keep one run's outputs from satisfying
        // the next run's checks.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        ImagesModel model;
        CompressionSettings compression;
        ResizeSettings resize;
        OutputSettings output;
        compression.setOutputFormat(run.format);
        compression.setCompressionMode(run.mode);
        compression.setQuality(70);
        // Quality and target size are set for every run; each is used only by the modes that read
        // them.
        compression.setTargetFileSize(2000);
        // Choosing a mode switches resizing on.
        resize.setMode(ResizeSettings::Width);
        // Width 24 is half the 48-pixel frames, so a resized run really changes the pictures.
        resize.setSizeForMode(ResizeSettings::Width, 24);
        resize.setEnabled(run.resize);
        // Outputs go to the "out" subfolder and never overwrite, so the file search below sees
        // only this run's files.
        output.setConvertToSourceFolder(false);
        output.setOverwriteExisting(false);
        const QString outDir = dir.filePath(QStringLiteral("out"));
        output.setDirPath(outDir);
        auto engine = std::make_unique<CompressionEngine>();
        engine->setModel(&model);
        engine->setSettings(&compression, &resize, &output);

        QList<QByteArray> before;
        for (const Source &s : all) {
            const QString path = dir.filePath(s.name);
            ASSERT_TRUE(fixtures::writeFile(path, s.bytes));
            // Each source must add exactly one row, which keeps row i matched to all[i] in the
            // checks below.
            ASSERT_EQ(model.insertImages(model.rowCount(), {QUrl::fromLocalFile(path)}, {}), 1);
            // The hash is taken before the batch, so any change the engine makes to a source shows
            // up afterwards.
            before << sha256(path);
        }
        QSignalSpy finished(engine.get(), &CompressionEngine::finished);
        engine->compressAll();
        ASSERT_TRUE(finished.wait(kBatchTimeoutMs));

        for (int row = 0; row < all.size(); ++row) {
            const Source &s = all.at(row);
            SCOPED_TRACE(qPrintable(s.name));
            const ImageSettings *item = model.get(row);
            const QString source = dir.filePath(s.name);
            EXPECT_EQ(sha256(source), before.at(row)) << "the source changed";
            // SameAsSource always counts as the same format. Otherwise the engine's chosen format
            // is compared with the suffix; for example, anim-png.png under PNG matches "png".
            const bool sameFormat = run.format == CompressionSettings::SameAsSource
                                    || CompressionEngine::determineOutputFormat(source, engine->captureSettings())
                                           == QFileInfo(source).suffix();
            // All four conditions must hold. For example, anim-gif.gif under Lossless and
            // SameAsSource is still refused, because GIF is not keepable.
            const bool kept = run.mode == CompressionSettings::Lossless && !run.resize && s.keepable && sameFormat;
            if (!kept) {
                EXPECT_EQ(item->status(), ImageSettings::Error);
                // The row's message must state why it was refused, for example "2 pages" for the
                // TIFF.
                EXPECT_TRUE(item->errorMessage().contains(QString::number(s.count) + QLatin1Char(' ') + s.word))
                    << qPrintable(item->errorMessage());
                EXPECT_TRUE(item->outputPath().isEmpty()) << qPrintable(item->outputPath());
                // No file starting with the source's base name may remain in the output folder,
                // hidden ones included.
                EXPECT_TRUE(QDir(outDir).entryList({QFileInfo(s.name).completeBaseName() + QStringLiteral("*")},
                                                   QDir::Files | QDir::Hidden)
                                .isEmpty());
                continue;
            }
            ASSERT_EQ(item->status(), ImageSettings::Done) << qPrintable(item->errorMessage());
            const QString written = item->outputPath();
            ASSERT_TRUE(QFileInfo::exists(written)) << qPrintable(written);
            // A kept output must still hold every picture of the source.
            const ImageFrames pictures = ImageCodecs::readImageFrames(written);
            EXPECT_EQ(pictures.count, s.count);
            QStringList args = s.check;
            const QString tool = args.takeFirst();
            ASSERT_TRUE(fixtures::haveTool(tool)) << qPrintable(tool);
            QString shown;
            EXPECT_EQ(fixtures::runTool(tool, args << written, &shown), 0) << qPrintable(shown);
            // The expected text appears only when the tool sees all the pictures, such as the fdAT
            // chunks that carry frames after the first in an animated PNG.
            EXPECT_TRUE(shown.contains(s.shows)) << qPrintable(shown);
        }
    }
}
