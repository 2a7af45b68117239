/*
 * Checks the per-file item of the queue on its own, with no model or engine. It covers what the
 * item reads from its local source when built, how it derives savings from its original and
 * compressed sizes, how it builds its information and metadata summaries from a map of image
 * information, and that its setters signal only a real change, image information excepted. Items
 * are built from files written into a temporary folder or from URLs that name no file.
 */
#include "engine/ImageSettings.h"

#include "Fixtures.h"

#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Writes a file of exactly size bytes, so that an item's originalSize() can be checked against a
// known number.
QUrl writeSizedFile(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    fixtures::writeFile(path, QByteArray(size, 'x'));
    return QUrl::fromLocalFile(path);
}

} // namespace

TEST(ImageSettings, StartsFromTheLocalFile)
{
    QTemporaryDir dir;
    const QUrl url = writeSizedFile(dir, QStringLiteral("photo.jpg"), 1234);
    const ImageSettings item(url);
    EXPECT_EQ(item.source(), url);
    EXPECT_EQ(item.originalSize(), 1234);
    EXPECT_EQ(item.fileName(), QStringLiteral("photo.jpg"));
    EXPECT_EQ(item.status(), ImageSettings::Ready);
    EXPECT_EQ(item.compressedSize(), 0);
    EXPECT_TRUE(item.outputPath().isEmpty());
    EXPECT_TRUE(item.errorMessage().isEmpty());
    EXPECT_TRUE(item.sourceRoot().isEmpty());
    EXPECT_TRUE(item.cachedImageInfo().isEmpty());

    // A missing file and a folder both give an original size of 0 instead of failing construction.
    EXPECT_EQ(ImageSettings(QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.png")))).originalSize(), 0);
    EXPECT_EQ(ImageSettings(QUrl::fromLocalFile(dir.path())).originalSize(), 0) << "a folder is no file";
}

TEST(ImageSettings, SavingsPercent)
{
    QTemporaryDir dir;
    struct Case
    {
        QUrl source;
        qint64 compressed;
        double expected;
    };
    // A 1000-byte source makes each expected percentage easy to trace: compressed 500 gives (1000
    // - 500) / 1000 = 50%, and compressed 1 gives 999 / 1000 = 99.9%. Zero, equal and larger
    // compressed sizes all give 0, as does a source that is no local file.
    const QUrl local = writeSizedFile(dir, QStringLiteral("a.png"), 1000);
    const Case cases[] = {
        {local, 0, 0.0},      // not compressed yet
        {local, 500, 50.0},
        {local, 1, 99.9},
        {local, 1000, 0.0},
        {local, 4000, 0.0},   // bigger than its source: no savings, never negative
        {QUrl(QStringLiteral("https://example.com/a.png")), 500, 0.0},
    };
    for (const Case &c : cases) {
        ImageSettings item(c.source);
        item.setCompressedSize(c.compressed);
        // A tolerance is used because the percentage is floating-point; the message names the case
        // that failed.
        EXPECT_NEAR(item.savingsPercent(), c.expected, 1e-9) << c.source.toString().toStdString() << " " << c.compressed;
    }
}

TEST(ImageSettings, Summaries)
{
    struct Case
    {
        QVariantMap info;
        QString summary;
        QString metadata;
        bool date, camera, gps, copyright;
    };
    // The separator placed between parts of a summary: a middle dot with two spaces on each side.
    const QString dot = QStringLiteral("  \u00B7  ");
    // Per the cases, the summary joins dimensions, frames/pages/images, depth, DPI, camera,
    // exposure and date in a fixed order. Width, height and orientation alone add nothing. An
    // exposure alone also marks the Camera metadata, and a null dpi still yields its " DPI"
    // suffix.
    const Case cases[] = {
        {{}, {}, {}, false, false, false, false},
        {{{"dimensions", "640 × 480"}, {"depth", 24}, {"dpi", 72}},
         QStringLiteral("640 × 480") + dot + "24 bit" + dot + "72 DPI", {}, false, false, false, false},
        {{{"hasGPS", true}}, {}, QStringLiteral("GPS"), false, false, true, false},
        {{{"exposure", "1/250 s"}}, QStringLiteral("1/250 s"), QStringLiteral("Camera"), false, true, false, false},
        // Presence decides, whatever the value; the order is fixed, not the map's.
        {{{"dateTime", "2024:05:01 10:00:00"}, {"camera", "Canon EOS R5"}, {"copyright", ""}, {"dpi", QVariant()}},
         QStringLiteral(" DPI") + dot + "Canon EOS R5" + dot + "2024:05:01 10:00:00",
         QStringLiteral("Date, Camera, Copyright"), true, true, false, true},
        {{{"width", 10}, {"height", 20}, {"orientation", 6}}, {}, {}, false, false, false, false},
        // The pictures of a file of several follow its dimensions.
        {{{"depth", 24}, {"frames", 3}, {"dimensions", "48 × 32"}},
         QStringLiteral("48 × 32") + dot + "3 frames" + dot + "24 bit", {}, false, false, false, false},
        {{{"pages", 2}}, QStringLiteral("2 pages"), {}, false, false, false, false},
        {{{"images", 4}}, QStringLiteral("4 images"), {}, false, false, false, false},
    };
    for (const Case &c : cases) {
        // The source is only a name here; summaries come from the map set next.
        ImageSettings item(QUrl(QStringLiteral("file:///x.jpg")));
        item.setImageInfo(c.info);
        EXPECT_EQ(item.imageInfoSummary(), c.summary);
        EXPECT_EQ(item.metadataSummary(), c.metadata);
        EXPECT_EQ(item.hasDateMetadata(), c.date);
        EXPECT_EQ(item.hasCameraMetadata(), c.camera);
        EXPECT_EQ(item.hasGpsMetadata(), c.gps);
        EXPECT_EQ(item.hasCopyrightMetadata(), c.copyright);
    }
}

// The exposure's numbers follow the language the interface is in, as every summary is formed on
// each call; an exposure known by its text alone stays as it is.
TEST(ImageSettings, ExposureInTheInterfaceLanguage)
{
    struct Case
    {
        QLocale locale;
        QVariantMap info;
        QString summary;
    };
    // Numeric fields sit beside a preformatted exposure text. The summary is rebuilt from the
    // numbers in the current default locale, so German gives decimal commas, while the text alone
    // (third case) is kept verbatim.
    const QVariantMap camera = {{"focalLength", 6.81}, {"fNumber", 1.85}, {"exposureTime", 0.01}, {"iso", 100},
                                {"exposure", "6.81mm  f/1.85  1/100s  ISO 100"}};
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), camera, QStringLiteral("6.81mm  f/1.85  1/100s  ISO 100")},
        {QLocale(QLocale::German, QLocale::Germany), camera, QStringLiteral("6,81mm  f/1,85  1/100s  ISO 100")},
        {QLocale(QLocale::German, QLocale::Germany), {{"exposure", "1/250 s"}}, QStringLiteral("1/250 s")},
    };
    // The default locale is saved and restored after the loop, so the German setting does not leak
    // into later tests.
    const QLocale before;
    ImageSettings item(QUrl(QStringLiteral("file:///x.jpg")));
    for (const Case &c : cases) {
        item.setImageInfo(c.info);
        // The locale is changed after the information is stored, which shows the summary is formed
        // when asked for, not when set.
        QLocale::setDefault(c.locale);
        EXPECT_EQ(item.imageInfoSummary().toStdString(), c.summary.toStdString()) << c.locale.name().toStdString();
    }
    QLocale::setDefault(before);
}

TEST(ImageSettings, SettersNotifyOnlyOnChange)
{
    ImageSettings item(QUrl(QStringLiteral("file:///x.jpg")));
    QSignalSpy status(&item, &ImageSettings::statusChanged);
    QSignalSpy size(&item, &ImageSettings::compressedSizeChanged);
    QSignalSpy path(&item, &ImageSettings::outputPathChanged);
    QSignalSpy error(&item, &ImageSettings::errorMessageChanged);
    QSignalSpy info(&item, &ImageSettings::imageInfoChanged);

    // Each setter runs twice with the same value; only the first round may notify, except for
    // image information.
    for (int i = 0; i < 2; ++i) {
        item.setStatus(ImageSettings::Done);
        item.setCompressedSize(10);
        item.setOutputPath(QStringLiteral("/out/x.jpg"));
        item.setErrorMessage(QStringLiteral("Encoding failed"));
        item.setImageInfo({{QStringLiteral("hasGPS"), true}});
    }
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(size.count(), 1);
    EXPECT_EQ(path.count(), 1);
    EXPECT_EQ(error.count(), 1);
    EXPECT_EQ(info.count(), 2) << "image information notifies also for an equal map";
    EXPECT_EQ(item.status(), ImageSettings::Done);
    EXPECT_EQ(item.compressedSize(), 10);
    EXPECT_EQ(item.outputPath(), QStringLiteral("/out/x.jpg"));
    EXPECT_EQ(item.errorMessage(), QStringLiteral("Encoding failed"));

    // The properties the interface binds to.
    EXPECT_EQ(item.property("status").toInt(), 3);
    // The summary is also readable as a property, here reflecting the GPS flag set in the loop.
    EXPECT_EQ(item.property("metadataSummary").toString(), QStringLiteral("GPS"));
    EXPECT_EQ(item.property("fileName").toString(), QStringLiteral("x.jpg"));
}
