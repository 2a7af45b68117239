// Counting the pictures of a file: animations, pages and collections, told by content alone.

#include "codecs/ImageCodecs.h"

#include "Fixtures.h"
#include "HeifFixtures.h"
#include "PictureFixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// One file to write and what reading it must report. check and expected stay empty when no outside
// tool is asked.
struct Case
{
    const char *name;
    // Called only inside the loop, so each fixture's bytes are made just before its file is
    // written.
    std::function<QByteArray()> make;
    ImageFrames::Kind kind;
    // The number of pictures readImageFrames must report. Every Single case expects 1, including
    // the empty file.
    int count;
    // The fixture as an independent reader sees it: tool, arguments before the path, and a text
    // its output holds.
    QStringList check;
    // Searched for as a plain substring of the tool's output; it is unused when check is empty.
    const char *expected;
};

QList<QImage> frames(int count)
{
    // Each call builds count frames of 40 by 30; the width check of the second test relies on this
    // size.
    return fixtures::distinctFrames(count, 40, 30);
}

QByteArray heifWith(int images, bool avif)
{
    fixtures::HeifFixtureOptions options;
    options.avif = avif;
    options.moreImages = frames(images).mid(1);
    // The first frame becomes the primary image and the rest sit beside it. With images 1,
    // moreImages is empty and the file must count as Single.
    return fixtures::makeHeif(frames(1).first(), options);
}

} // namespace

TEST(ImageFrames, PicturesOfEachFileAreCountedByContent)
{
    const QList<Case> cases = {
        {"animated.webp", [] { return fixtures::animatedWebp(frames(3)); }, ImageFrames::Animation, 3,
         {"webpmux", "-info"}, "Number of frames: 3"},
        {"animated.png", [] { return fixtures::animatedPng(frames(4)); }, ImageFrames::Animation, 4,
         {"pngcheck", "-v"}, "fdAT"},
        {"animated.gif", [] { return fixtures::animatedGif(frames(3)); }, ImageFrames::Animation, 3,
         {"identify"}, "animated.gif[2] GIF 40x30"},
        {"pages.tiff", [] { return fixtures::multiPageTiff(frames(2)); }, ImageFrames::Pages, 2,
         {"identify"}, "pages.tiff[1] TIFF 40x30"},
        {"sequence.avif", [] { return fixtures::avifSequence(frames(3)); }, ImageFrames::Animation, 3,
         {"avifdec", "--info"}, "3 frames"},
        {"collection.heic", [] { return heifWith(3, false); }, ImageFrames::Collection, 3, {"heif-info"}, "id=3"},
        // The same kinds of file holding one picture.
        {"still.webp", [] { return ImageCodecs::writeWebP(frames(1).first(), 80); }, ImageFrames::Single, 1, {}, ""},
        {"one-frame.png", [] { return fixtures::animatedPng(frames(1)); }, ImageFrames::Single, 1, {}, ""},
        {"still.png", [] { return fixtures::qtEncoded(frames(1).first(), "png"); }, ImageFrames::Single, 1, {}, ""},
        {"still.gif", [] { return fixtures::animatedGif(frames(1)); }, ImageFrames::Single, 1, {}, ""},
        {"page.tiff", [] { return fixtures::multiPageTiff(frames(1)); }, ImageFrames::Single, 1, {}, ""},
        {"still.avif", [] { return heifWith(1, true); }, ImageFrames::Single, 1, {}, ""},
        {"still.jpg", [] { return fixtures::qtEncoded(frames(1).first(), "jpg"); }, ImageFrames::Single, 1, {}, ""},
        // The content decides, not the name.
        {"animated-named.jpg", [] { return fixtures::animatedWebp(frames(2)); }, ImageFrames::Animation, 2, {}, ""},
        {"empty.gif", [] { return QByteArray(); }, ImageFrames::Single, 1, {}, ""},
    };
    // Every case writes into this one directory under its own name, so each file keeps the suffix
    // listed for it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(fixtures::writeFile(path, c.make()));
        // Only the path is passed: animated-named.jpg holds WebP bytes and still must count as an
        // Animation of 2.
        const ImageFrames found = ImageCodecs::readImageFrames(path);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.count, c.count);
        if (!c.check.isEmpty()) {
            QStringList args = c.check;
            const QString tool = args.takeFirst();
            // A missing tool fails the case rather than skipping it, so the outside checks cannot
            // drop out unnoticed.
            ASSERT_TRUE(fixtures::haveTool(tool)) << qPrintable(tool);
            QString output;
            // The path goes after the listed arguments, as in webpmux -info followed by the file.
            fixtures::runTool(tool, args << path, &output);
            EXPECT_TRUE(output.contains(QLatin1String(c.expected))) << qPrintable(output);
        }
        // The decoders deliver the first picture of each.
        if (c.count > 1) {
            QString error;
            // Only cases with more than one picture are loaded; the error text is printed when the
            // load gives a null image.
            EXPECT_FALSE(ImageCodecs::loadImage(path, &error).isNull()) << qPrintable(error);
        }
    }
}

// The list row's facts say how many pictures the file holds.
TEST(ImageFrames, ImageInformationCountsThePictures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Each case names the information key that its kind of file is expected to fill.
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *key;
        int count;
    } cases[] = {
        {"a.webp", fixtures::animatedWebp(frames(3)), "frames", 3},
        {"p.tiff", fixtures::multiPageTiff(frames(2)), "pages", 2},
        {"c.heic", heifWith(2, false), "images", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(fixtures::writeFile(path, c.bytes));
        const ImageInfo info = ImageCodecs::readImageInfo(path);
        // On failure, the message lists every key that was found, showing which count key appeared
        // instead.
        EXPECT_EQ(info.value(QLatin1String(c.key)).toInt(), c.count) << qPrintable(QStringList(info.keys()).join(','));
        // 40 is the fixture width from frames, so the header size is read alongside the count.
        EXPECT_EQ(info.value(QStringLiteral("width")).toInt(), 40);
    }
    // A single PNG must carry none of the three count keys, so a still picture adds no count at
    // all.
    const QString still = dir.filePath(QStringLiteral("still.png"));
    ASSERT_TRUE(fixtures::writeFile(still, fixtures::qtEncoded(frames(1).first(), "png")));
    const ImageInfo info = ImageCodecs::readImageInfo(still);
    for (const char *key : {"frames", "pages", "images"})
        EXPECT_FALSE(info.contains(QLatin1String(key))) << key;
}
