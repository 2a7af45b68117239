#include "app/ApplicationViewer.h"
#include "app/PreviewProvider.h"
#include "app/QuickDirImageProvider.h"
#include "app/SvgImageProvider.h"
#include "app/ThumbImageProvider.h"
#include "codecs/ImageCodecs.h"
#include "codecs/MemoryReservoir.h"

#include "Fixtures.h"
#include "HeifFixtures.h"
#include "UntrustedFiles.h"
#include "Waits.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <thread>

using namespace fixtures;

namespace {

QRgb pixel(const QImage &image, int x, int y)
{
    return image.convertToFormat(QImage::Format_ARGB32).pixel(x, y);
}

// The test glyph (tests/app/resources/svg/test-glyph.svg) is 24 x 16: its left half is drawn in
// the placeholder colour, its right half in plain red.
const QString kGlyph = QStringLiteral("svg/test-glyph");

} // namespace

// ---- SVG ----------------------------------------------------------------------------------

TEST(SvgImageProviderTest, PaintsThePlaceholderInTheInverseColour)
{
    struct Case
    {
        QString color;
        QRgb glyph;
    };
    const Case cases[] = {
        {QStringLiteral("#ffffff"), qRgb(0, 0, 0)},
        {QStringLiteral("#ececec"), qRgb(0x13, 0x13, 0x13)},
        {QStringLiteral("#102030"), qRgb(0xef, 0xdf, 0xcf)},
        {QStringLiteral("black"), qRgb(255, 255, 255)},
        {QStringLiteral("not-a-colour"), qRgb(255, 255, 255)}, // unparsable counts as black
    };
    for (const Case &c : cases) {
        SvgImageProvider provider;
        QSize size;
        const QImage image = provider.requestImage(kGlyph + QLatin1Char('/') + c.color, &size, QSize(24, 16));
        ASSERT_EQ(image.size(), QSize(24, 16)) << qPrintable(c.color);
        EXPECT_EQ(size, QSize(24, 16));
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(pixel(image, 3, 8), c.glyph) << qPrintable(c.color);
        EXPECT_EQ(pixel(image, 20, 8), qRgb(255, 0, 0)) << qPrintable(c.color); // other colours untouched
    }
}

TEST(SvgImageProviderTest, RenderSizeAndCacheKeys)
{
    SvgImageProvider provider;
    QSize size;
    const QString id = kGlyph + QStringLiteral("/#ffffff");
    // No requested size: the SVG's own size.
    EXPECT_EQ(provider.requestImage(id, &size, QSize(-1, -1)).size(), QSize(24, 16));
    EXPECT_EQ(size, QSize(24, 16));
    EXPECT_EQ(provider.requestImage(id, &size, QSize(48, 32)).size(), QSize(48, 32));
    EXPECT_EQ(provider.cacheSize(), 2);
    // A cached key is served from the cache, with its size.
    size = QSize();
    EXPECT_EQ(provider.requestImage(id, &size, QSize(48, 32)).size(), QSize(48, 32));
    EXPECT_EQ(size, QSize(48, 32));
    EXPECT_EQ(provider.cacheSize(), 2);
    // A leading slash is dropped from the resource path.
    EXPECT_EQ(pixel(provider.requestImage(QLatin1Char('/') + id, &size, QSize(24, 16)), 3, 8), qRgb(0, 0, 0));
}

TEST(SvgImageProviderTest, IdWithoutColourIsCachedMissingResourceIsNot)
{
    SvgImageProvider provider;
    QSize size(-5, -5);
    const QImage plain = provider.requestImage(QStringLiteral("remove"), &size, QSize(22, 22));
    EXPECT_EQ(plain.size(), QSize(1, 1));
    EXPECT_EQ(qAlpha(pixel(plain, 0, 0)), 0);
    EXPECT_EQ(provider.cacheSize(), 1);

    const QImage missing = provider.requestImage(QStringLiteral("svg/no-such-icon/#ffffff"), &size, QSize(22, 22));
    EXPECT_EQ(missing.size(), QSize(1, 1));
    EXPECT_EQ(qAlpha(pixel(missing, 0, 0)), 0);
    EXPECT_EQ(provider.cacheSize(), 1);
}

TEST(SvgImageProviderTest, CacheDropsHalfAboveTwoHundredEntries)
{
    SvgImageProvider provider;
    QSize size;
    for (int i = 0; i < 201; ++i)
        provider.requestImage(QStringLiteral("icon%1").arg(i), &size, QSize(1, 1));
    EXPECT_EQ(provider.cacheSize(), 201);
    provider.requestImage(QStringLiteral("icon-new"), &size, QSize(1, 1));
    EXPECT_EQ(provider.cacheSize(), 201 - 100 + 1);
}

// ---- Thumbnails ---------------------------------------------------------------------------

class ThumbImageProviderTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    ThumbImageProvider provider;

    QString write(const QString &name, const QByteArray &data)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    static QByteArray encode(const QImage &image, const char *format)
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        EXPECT_TRUE(writer.write(image)) << format << qPrintable(writer.errorString());
        return bytes;
    }

    // The id as Qt Quick hands it over: the path percent-encoded as UTF-8, "/" kept.
    static QString idFor(const QString &path) { return QString::fromLatin1(QUrl::toPercentEncoding(path, "/")); }
};

TEST_F(ThumbImageProviderTest, EveryReadableFormatGivesAReducedUprightThumbnail)
{
    const QImage landscape = makeTestImage(320, 200);
    QStringList formats = ImageCodecs::supportedReadFormats();
    int tested = 0;
    for (const QString &suffix : formats) {
        QByteArray data;
        if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif") || suffix == QLatin1String("hif")) {
            data = makeHeif(landscape, {});
        } else if (suffix == QLatin1String("avif")) {
            HeifFixtureOptions options;
            options.avif = true;
            data = makeHeif(landscape, options);
        } else if (suffix == QLatin1String("svg")) {
            data = "<svg xmlns='http://www.w3.org/2000/svg' width='320' height='200'>"
                   "<rect width='320' height='200' fill='#3366cc'/></svg>";
        } else if (suffix == QLatin1String("gif")) {
            // Qt reads GIF but cannot write it.
            if (!haveTool(QStringLiteral("convert")))
                continue;
            const QString png = write(QStringLiteral("for-gif.png"), encode(landscape, "png"));
            const QString gif = dir.filePath(QStringLiteral("made.gif"));
            ASSERT_EQ(runTool(QStringLiteral("convert"), {png, gif}), 0);
            data = readFile(gif);
        } else if (suffix == QLatin1String("ico")) {
            data = encode(landscape.scaled(128, 80), "ico");
        } else {
            const QByteArray writerFormat = suffix == QLatin1String("jfif") ? "jpg" : suffix.toLatin1();
            data = encode(landscape, writerFormat.constData());
        }
        ASSERT_FALSE(data.isEmpty()) << qPrintable(suffix);
        const QString path = write(QStringLiteral("image.") + suffix, data);
        QSize size;
        const QImage thumb = provider.requestImage(idFor(path), &size, QSize(64, 64));
        ASSERT_FALSE(thumb.isNull()) << qPrintable(suffix);
        EXPECT_LE(thumb.width(), 64) << qPrintable(suffix);
        EXPECT_LE(thumb.height(), 64) << qPrintable(suffix);
        EXPECT_GT(thumb.width(), thumb.height()) << qPrintable(suffix);
        const QSize stored = suffix == QLatin1String("ico") ? QSize(128, 80) : QSize(320, 200);
        EXPECT_EQ(size, stored) << qPrintable(suffix);
        ++tested;
    }
    EXPECT_GE(tested, 13);
}

// A thumbnail of a link to /dev/zero, a named pipe, a socket or a folder named like an image is
// the empty image of any unreadable file, and comes at once: the request neither reads the device
// until memory runs out nor blocks in open() (in a child process, so that it fails the test
// instead of hanging it).
TEST_F(ThumbImageProviderTest, WhatIsNoRegularFileGivesAnEmptyThumbnail)
{
    const QList<untrusted::Entry> entries = untrusted::makeEntries(dir.path());
    ASSERT_FALSE(entries.isEmpty());
    QList<std::function<QByteArray()>> bodies;
    for (const untrusted::Entry &entry : entries) {
        bodies.append([this, entry] {
            QSize size(7, 7);
            const QImage image = provider.requestImage(idFor(entry.path) + QStringLiteral("?v=1"), &size, QSize(64, 64));
            return QByteArray(image.isNull() ? "null " : "image ") + QByteArray::number(size.width()) + 'x'
                + QByteArray::number(size.height());
        });
    }
    const QList<untrusted::Outcome> outcomes = untrusted::runBounded(bodies);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(qPrintable(entries.at(i).path + QStringLiteral(" is ") + QLatin1String(entries.at(i).what)));
        ASSERT_TRUE(outcomes.at(i).finished) << "still reading after the ceiling";
        ASSERT_FALSE(outcomes.at(i).crashed) << "crashed (out of memory?)";
        EXPECT_EQ(outcomes.at(i).output, "null 0x0");
    }
}

TEST_F(ThumbImageProviderTest, SidewaysPhotosComeUprightWithTheUprightSize)
{
    // A portrait scene stored sideways: the stored pixels are landscape, orientation 6 turns them.
    QImage stored = makeTestImage(400, 300);
    // Mark the stored top-left corner red: after a 90° clockwise turn it is at the top right.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            stored.setPixelColor(x, y, Qt::red);
    const QString jpeg = write(QStringLiteral("turned.jpg"), makeJpegWithOrientation(stored, 6));
    HeifFixtureOptions options;
    options.exifOrientation = 6;
    const QString heic = write(QStringLiteral("turned.heic"), makeHeif(stored, options));

    for (const QString &path : {jpeg, heic}) {
        QSize size;
        const QImage thumb = provider.requestImage(idFor(path), &size, QSize(64, 64));
        ASSERT_FALSE(thumb.isNull()) << qPrintable(path);
        EXPECT_EQ(size, QSize(300, 400)) << qPrintable(path);
        EXPECT_LT(thumb.width(), thumb.height()) << qPrintable(path);
        EXPECT_LE(thumb.height(), 64);
        const QColor corner = thumb.pixelColor(thumb.width() - 3, 2);
        EXPECT_GT(corner.red(), 180) << qPrintable(path);
        EXPECT_LT(corner.green(), 90) << qPrintable(path);
    }
}

TEST_F(ThumbImageProviderTest, HeifTakesItsEmbeddedThumbnailWhenLargeEnough)
{
    // The embedded thumbnail is told apart from the primary image by its colour.
    QImage primary(1200, 800, QImage::Format_RGB32);
    primary.fill(QColor(200, 30, 30));
    QImage embedded(240, 160, QImage::Format_RGB32);
    embedded.fill(QColor(30, 30, 200));
    HeifFixtureOptions options;
    options.thumbnail = embedded;
    const QString path = write(QStringLiteral("with-thumb.heic"), makeHeif(primary, options));

    QSize size;
    const QImage small = provider.requestImage(idFor(path), &size, QSize(64, 64));
    ASSERT_FALSE(small.isNull());
    EXPECT_EQ(size, QSize(1200, 800));
    EXPECT_GT(small.pixelColor(small.width() / 2, small.height() / 2).blue(), 150);
    // Larger than the thumbnail: a reduced decode of the primary image.
    const QImage large = provider.requestImage(idFor(path), &size, QSize(400, 400));
    ASSERT_FALSE(large.isNull());
    EXPECT_EQ(large.width(), 400);
    EXPECT_GT(large.pixelColor(large.width() / 2, large.height() / 2).red(), 150);
}

TEST_F(ThumbImageProviderTest, NeverEnlargesAndHonoursNoRequestedSize)
{
    const QString small = write(QStringLiteral("small.png"), encode(makeTestImage(40, 30), "png"));
    QSize size;
    EXPECT_EQ(provider.requestImage(idFor(small), &size, QSize(256, 256)).size(), QSize(40, 30));
    EXPECT_EQ(size, QSize(40, 30));
    const QString big = write(QStringLiteral("big.jpg"), encode(makeTestImage(900, 600), "jpg"));
    EXPECT_EQ(provider.requestImage(idFor(big), &size, QSize(-1, -1)).size(), QSize(900, 600));
    // Only a width asked for (Qt Quick passes 0 for the side left free).
    const QImage byWidth = provider.requestImage(idFor(big), &size, QSize(90, 0));
    EXPECT_EQ(byWidth.width(), 90);
    EXPECT_NEAR(byWidth.height(), 60, 1);
    // The cache-busting query is not part of the path.
    EXPECT_EQ(provider.requestImage(idFor(big) + QStringLiteral("?v=17"), &size, QSize(90, 90)).width(), 90);
    EXPECT_EQ(size, QSize(900, 600));
}

TEST_F(ThumbImageProviderTest, UndecodableFileGivesNullAndZeroSize)
{
    const QString broken = write(QStringLiteral("broken.jpg"), QByteArray("not a jpeg at all"));
    for (const QString &path : {broken, dir.filePath(QStringLiteral("missing.png"))}) {
        QSize size(7, 7);
        EXPECT_TRUE(provider.requestImage(idFor(path), &size, QSize(64, 64)).isNull());
        EXPECT_EQ(size, QSize(0, 0));
    }
}

// A thumbnail takes its share of the process's memory before it decodes: while others hold the
// memory it waits and then comes as ever, rather than turning empty; only a file whose decode
// alone would pass the whole reservoir gets the empty picture of a file that does not decode.
TEST_F(ThumbImageProviderTest, WaitsForMemoryHeldElsewhereAndIsEmptyOnlyWhenItCouldNeverFit)
{
    // The PNG decodes only in full: 1000 x 800 RGB32 holds 3.1 MB.
    const QString png = write(QStringLiteral("screen.png"), encode(makeTestImage(1000, 800), "png"));
    MemoryReservoir &reservoir = MemoryReservoir::process();
    const qint64 capacity = reservoir.capacity();
    reservoir.setCapacity(qint64(2) << 20);
    QSize size(7, 7);
    EXPECT_TRUE(provider.requestImage(idFor(png), &size, QSize(64, 64)).isNull());
    EXPECT_EQ(size, QSize(0, 0));

    reservoir.setCapacity(qint64(16) << 20);
    MemoryReservoir::Share elsewhere = reservoir.acquire(reservoir.capacity());
    ASSERT_TRUE(elsewhere.isValid());
    QImage thumb;
    std::thread request([&] { thumb = provider.requestImage(idFor(png), &size, QSize(64, 64)); });
    const bool waited = waits::until([&reservoir] { return reservoir.waiting() == 1; });
    elsewhere.release();
    request.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(thumb.size(), QSize(64, 51));
    EXPECT_EQ(size, QSize(1000, 800));
    EXPECT_EQ(reservoir.held(), 0);
    reservoir.setCapacity(capacity);
}

TEST_F(ThumbImageProviderTest, ControllerUrlsReachFilesWithAnyName)
{
    // Names beyond Latin-1 and characters that mean something in a URL.
    const QStringList names = {QStringLiteral("Фото 1.jpg"), QStringLiteral("写真#?.png"),
                               QStringLiteral("a b%20c.webp"), QStringLiteral("Größe €.jpg")};
    ApplicationViewer viewer;
    for (const QString &name : names) {
        const QString suffix = QFileInfo(name).suffix();
        const QString path = write(name, encode(makeTestImage(120, 80), suffix.toLatin1().constData()));
        const QString url = viewer.thumbUrl(QUrl::fromLocalFile(path), QStringLiteral("3"));
        ASSERT_TRUE(url.startsWith(QStringLiteral("image://thumb/"))) << qPrintable(url);
        // What Qt Quick hands the provider: the text after the provider id.
        const QString id = url.mid(QStringLiteral("image://thumb/").size());
        QSize size;
        const QImage thumb = provider.requestImage(id, &size, QSize(60, 60));
        EXPECT_FALSE(thumb.isNull()) << qPrintable(name);
        EXPECT_EQ(size, QSize(120, 80)) << qPrintable(name);
    }
}

// ---- Preview and file icons ----------------------------------------------------------------

TEST(PreviewProviderTest, ServesTheCurrentPair)
{
    PreviewProvider provider;
    QSize size(-3, -3);
    EXPECT_TRUE(provider.requestImage(QStringLiteral("before?v=1&file:///a.jpg"), &size, QSize()).isNull());
    EXPECT_TRUE(provider.requestImage(QStringLiteral("after?v=1&file:///a.jpg"), &size, QSize()).isNull());
    EXPECT_EQ(size, QSize(-3, -3));

    QImage before(200, 100, QImage::Format_RGB32);
    before.fill(Qt::blue);
    QImage after(200, 100, QImage::Format_RGB32);
    after.fill(Qt::green);
    provider.setBeforeImage(before);
    provider.setAfterImage(after);

    QImage image = provider.requestImage(QStringLiteral("before?v=2&file:///a.jpg"), &size, QSize(-1, -1));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::blue));
    EXPECT_EQ(size, QSize(200, 100));
    for (const char *id : {"after?v=2&file:///a.jpg", "after", "afterwards-anything"})
        EXPECT_EQ(provider.requestImage(QString::fromLatin1(id), &size, QSize()).pixelColor(5, 5),
                  QColor(Qt::green))
            << id;
    EXPECT_EQ(provider.requestImage(QStringLiteral("After"), &size, QSize()).pixelColor(5, 5), QColor(Qt::blue));

    // Scaled to fit, up or down; 0 x 0 means its own size.
    EXPECT_EQ(provider.requestImage(QStringLiteral("after"), &size, QSize(50, 50)).size(), QSize(50, 25));
    EXPECT_EQ(provider.requestImage(QStringLiteral("after"), &size, QSize(800, 800)).size(), QSize(800, 400));
    EXPECT_EQ(provider.requestImage(QStringLiteral("after"), &size, QSize(0, 0)).size(), QSize(200, 100));
    EXPECT_EQ(provider.requestImage(QStringLiteral("after"), &size, QSize(0, 50)).size(), QSize(100, 50));
    EXPECT_EQ(size, QSize(200, 100));

    // A copy: later writes do not change an image already handed out.
    const QImage handed = provider.requestImage(QStringLiteral("before"), &size, QSize());
    provider.setBeforeImage(after);
    EXPECT_EQ(handed.pixelColor(5, 5), QColor(Qt::blue));
    EXPECT_EQ(provider.requestImage(QStringLiteral("before"), &size, QSize()).pixelColor(5, 5), QColor(Qt::green));
}

TEST(QuickDirImageProviderTest, GivesAPixmapForFilesFoldersAndNothing)
{
    QuickDirImageProvider provider;
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("a.txt")), "text");
    for (const QString &id : {dir.filePath(QStringLiteral("a.txt")), dir.path(), QStringLiteral("/no/such/file")}) {
        QSize size;
        const QPixmap pixmap = provider.requestPixmap(id, &size, QSize(-1, -1));
        EXPECT_EQ(size, pixmap.size()) << qPrintable(id);
        EXPECT_LE(pixmap.width(), 256);
        const QPixmap small = provider.requestPixmap(id, &size, QSize(32, 32));
        EXPECT_LE(small.width(), 32);
    }
    EXPECT_EQ(provider.imageType(), QQmlImageProviderBase::Pixmap);
}
