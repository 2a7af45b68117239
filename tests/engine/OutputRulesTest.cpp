/*
 * Table tests of CompressionEngine's static rules. They cover which format an output gets, whether
 * writing changes the format, how resizing computes its size and when it applies, and when an
 * encoding may fall back to the original bytes. A last test checks that captureSettings copies the
 * compression, resize and output settings objects into a snapshot. A group that is missing or
 * already destroyed gets its defaults.
 */
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include <QImage>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Only outputFormat is set; the rest of the snapshot keeps its defaults.
SettingsSnapshot formatSnapshot(int outputFormat)
{
    SettingsSnapshot s;
    s.outputFormat = outputFormat;
    return s;
}

TEST(OutputRules, DetermineOutputFormat)
{
    // With "same as source", a HEIC or AVIF source keeps its format only where this build can
    // write it; otherwise the expected result is jpg.
    const QString heic = ImageCodecs::heicWriteSupported() ? "heic" : "jpg";
    const QString avif = ImageCodecs::avifWriteSupported() ? "avif" : "jpg";
    // Values 1 to 5 pick jpg, png, webp, heic or avif whatever the path says. Any other value uses
    // the suffix of the file name alone, ignoring case: "/dir.png/README" and "a.png.bak" have no
    // readable suffix and give jpg, and so do tif, bmp and gif.
    const struct
    {
        int outputFormat;
        const char *path;
        QString expected;
    } cases[] = {
        // An explicit choice ignores the source and write support.
        {1, "/a/b.png", "jpg"}, {2, "/a/b.jpg", "png"}, {3, "/a/b.jpg", "webp"},
        {4, "/a/b.jpg", "heic"}, {5, "/a/b.jpg", "avif"}, {5, "README", "avif"},
        // Same as source, and every value outside 1..5.
        {0, "/a/b.jpg", "jpg"}, {0, "/a/B.JPEG", "jpg"}, {0, "/a/scan.jfif", "jpg"},
        {0, "/a/IMG_1.HEIF", heic}, {0, "/a/c.hif", heic}, {0, "/a/c.HEIC", heic},
        {0, "/a/d.avif", avif}, {0, "/a/e.PNG", "png"}, {0, "/a/f.WebP", "webp"},
        {0, "/a/g.tif", "jpg"}, {0, "/a/g.tiff", "jpg"}, {0, "/a/h.bmp", "jpg"}, {0, "/a/i.gif", "jpg"},
        {0, "/a/a.png.bak", "jpg"}, {0, "/a/README", "jpg"}, {0, "/dir.png/README", "jpg"},
        {0, "/a/photo.", "jpg"}, {0, "", "jpg"},
        {9, "/a/e.png", "png"}, {-1, "/a/f.webp", "webp"}, {6, "/a/g.heif", heic},
    };
    // The message names the format value and path, since a table failure otherwise shows only the
    // two strings.
    for (const auto &tc : cases)
        EXPECT_EQ(CompressionEngine::determineOutputFormat(tc.path, formatSnapshot(tc.outputFormat)), tc.expected)
            << tc.outputFormat << " " << tc.path;
}

TEST(OutputRules, IsFormatConversion)
{
    // Suffixes and format names compare without case and by family: jpeg, jfif and jpg are one
    // format, as are heif, hif and heic. A path with no suffix, or one whose last suffix is not an
    // image format, always counts as a conversion.
    const struct
    {
        const char *path;
        const char *format;
        bool expected;
    } cases[] = {
        {"photo.JPEG", "jpg", false}, {"photo.jpg", "jpg", false}, {"photo.jfif", "jpg", false},
        {"photo.jpg", "JPG", false}, {"photo.jpg", "jpeg", false}, {"scan.tif", "jpg", true},
        {"IMG.HEIF", "heic", false}, {"IMG.hif", "heic", false}, {"IMG.heic", "avif", true},
        {"a.png", "png", false}, {"a.png", "webp", true}, {"a.webp", "WEBP", false},
        {"README", "jpg", true}, {"a.png.bak", "png", true}, {"/d.jpg/x", "jpg", true},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(CompressionEngine::isFormatConversion(tc.path, tc.format), tc.expected) << tc.path << " " << tc.format;
}

// Builds a snapshot that carries only the three resize fields.
SettingsSnapshot resizeSnapshot(bool enabled, int mode, int size)
{
    SettingsSnapshot s;
    s.resizeEnabled = enabled;
    s.resizeMode = mode;
    s.resizeSize = size;
    return s;
}

// applyResize and resizeApplies answer from the same conditions; the size column is what
// applyResize gives.
TEST(OutputRules, ApplyResizeAndResizeApplies)
{
    using RS = ResizeSettings;
    // Width 300 on 600x400 scales the height by 300/600 to 200. ShortSide 200 on 400x1000 gives
    // 200x500. Percent truncates but keeps at least one pixel: 50% of 3x1 gives 1.5 → 1, 33% of
    // 100x10 gives 33x3, and 99% of 7 gives 6. A target at or above the current size, an unknown
    // mode, or a size of zero or below leaves the image as it is.
    const struct
    {
        bool enabled;
        int mode;
        int size;
        QSize image;
        QSize expected;
        bool applies;
    } cases[] = {
        {false, RS::Width, 100, {600, 400}, {600, 400}, false},
        {false, RS::Original, -1, {600, 400}, {600, 400}, false},
        {true, RS::Original, 100, {600, 400}, {600, 400}, false},
        {true, 9, 100, {600, 400}, {600, 400}, false},
        {true, RS::Width, 0, {600, 400}, {600, 400}, false},
        {true, RS::Width, -1, {600, 400}, {600, 400}, false},
        {true, RS::Width, 600, {600, 400}, {600, 400}, false},
        {true, RS::Width, 800, {600, 400}, {600, 400}, false},
        {true, RS::Width, 300, {600, 400}, {300, 200}, true},
        {true, RS::Height, 400, {600, 400}, {600, 400}, false},
        {true, RS::Height, 100, {600, 400}, {150, 100}, true},
        {true, RS::ShortSide, 300, {1000, 1000}, {300, 300}, true},
        {true, RS::ShortSide, 200, {400, 1000}, {200, 500}, true},
        {true, RS::ShortSide, 200, {1000, 400}, {500, 200}, true},
        {true, RS::ShortSide, 400, {1000, 400}, {1000, 400}, false},
        {true, RS::LongSide, 500, {1000, 400}, {500, 200}, true},
        {true, RS::LongSide, 500, {400, 1000}, {200, 500}, true},
        {true, RS::LongSide, 250, {1000, 1000}, {250, 250}, true},
        {true, RS::LongSide, 1000, {400, 1000}, {400, 1000}, false},
        {true, RS::Percent, 50, {3, 1}, {1, 1}, true},
        {true, RS::Percent, 50, {1, 1}, {1, 1}, true},
        {true, RS::Percent, 33, {100, 10}, {33, 3}, true},
        {true, RS::Percent, 99, {7, 7}, {6, 6}, true},
        {true, RS::Percent, 100, {600, 400}, {600, 400}, false},
        {true, RS::Percent, 150, {600, 400}, {600, 400}, false},
    };
    for (const auto &tc : cases) {
        // A filled, non-null image, so the cacheKey comparison below means something.
        QImage image(tc.image, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const SettingsSnapshot s = resizeSnapshot(tc.enabled, tc.mode, tc.size);
        const QImage result = CompressionEngine::applyResize(image, s);
        EXPECT_EQ(result.size(), tc.expected) << tc.mode << " " << tc.size << " " << tc.image.width() << "x" << tc.image.height();
        EXPECT_EQ(CompressionEngine::resizeApplies(tc.image, s), tc.applies) << tc.mode << " " << tc.size;
        // An equal cacheKey proves that the same QImage came back, not a scaled copy that happens
        // to have the same size.
        if (!tc.applies)
            EXPECT_EQ(result.cacheKey(), image.cacheKey()) << "not resized means the same image";
    }
    // A null image stays null even when the settings would resize it.
    EXPECT_TRUE(CompressionEngine::applyResize(QImage(), resizeSnapshot(true, RS::Percent, 50)).isNull());
}

// With a one-pixel checkerboard, halving by nearest neighbour would give pure black or white. A
// grey strictly between 64 and 192 shows that neighbouring pixels were blended.
TEST(OutputRules, ResizeUsesSmoothScaling)
{
    // A one-pixel checkerboard averages to grey when scaled smoothly; nearest-neighbour keeps black or white.
    QImage board(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            board.setPixel(x, y, (x + y) % 2 ? 0xffffffff : 0xff000000);
    const QImage half = CompressionEngine::applyResize(board, resizeSnapshot(true, ResizeSettings::Width, 32));
    ASSERT_EQ(half.size(), QSize(32, 32));
    const int grey = qGray(half.pixel(16, 16));
    EXPECT_GT(grey, 64);
    EXPECT_LT(grey, 192);
}

// Read from the table: after a conversion or a resize, no fallback is allowed. jpg, png and webp
// allow it otherwise. heic and avif allow it only when everything is kept, GPS included, and
// colour profiles are not stripped. Format names match without case.
TEST(OutputRules, CanFallbackToOriginal)
{
    SettingsSnapshot keepAll;
    keepAll.keepGPS = true;
    SettingsSnapshot noGps; // the defaults keep GPS off
    SettingsSnapshot keepNothing;
    keepNothing.keepMetadata = keepNothing.keepDateTime = keepNothing.keepCamera = keepNothing.keepCopyright = false;
    SettingsSnapshot stripProfiles = keepAll;
    stripProfiles.stripColorProfiles = true;

    const struct
    {
        const char *what;
        // Held by reference; the snapshots are locals of this test and outlive the table.
        const SettingsSnapshot &snapshot;
        const char *format;
        bool conversion;
        bool resized;
        bool expected;
    } cases[] = {
        {"keep all", keepAll, "heic", false, false, true},
        {"keep all", keepAll, "avif", false, false, true},
        {"keep all", keepAll, "jpg", false, false, true},
        {"no GPS", noGps, "heic", false, false, false},
        {"no GPS", noGps, "AVIF", false, false, false},
        {"no GPS", noGps, "jpg", false, false, true},
        {"no GPS", noGps, "JPEG", false, false, true},
        {"strip profiles", stripProfiles, "heic", false, false, false},
        {"strip profiles", stripProfiles, "webp", false, false, true},
        {"keep nothing", keepNothing, "png", false, false, true},
        {"keep nothing", keepNothing, "WebP", false, false, true},
        {"keep nothing", keepNothing, "heic", false, false, false},
        {"conversion", keepAll, "jpg", true, false, false},
        {"conversion", keepAll, "heic", true, false, false},
        {"resized", keepAll, "jpg", false, true, false},
        {"resized", keepAll, "png", false, true, false},
        {"resized", keepAll, "webp", false, true, false},
        {"resized", keepAll, "heic", false, true, false},
        {"resized", keepAll, "avif", false, true, false},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(CompressionEngine::canFallbackToOriginal(tc.snapshot, tc.format, tc.conversion, tc.resized), tc.expected)
            << tc.what << " " << tc.format;
}

// The three flags pick which settings groups to check. This lets one helper check a fully bare
// engine as well as engines that are missing only some groups.
void expectDefaults(const SettingsSnapshot &s, bool compression, bool resize, bool output)
{
    if (compression) {
        EXPECT_EQ(s.compressionMode, 0);
        EXPECT_EQ(s.outputFormat, 0);
        EXPECT_EQ(s.quality, -1);
        EXPECT_EQ(s.targetFileSize, 0);
        EXPECT_EQ(s.targetPercent, 50);
        EXPECT_TRUE(s.keepMetadata && s.keepDateTime && s.keepCamera && s.keepCopyright);
        EXPECT_FALSE(s.keepGPS || s.stripColorProfiles);
        EXPECT_EQ(s.optimizationLevel, 1);
    }
    if (resize) {
        EXPECT_FALSE(s.resizeEnabled);
        EXPECT_EQ(s.resizeMode, 0);
        EXPECT_EQ(s.resizeSize, 0);
    }
    if (output) {
        EXPECT_TRUE(s.outputDir.isEmpty());
        EXPECT_FALSE(s.convertToSourceFolder || s.overwriteExisting || s.keepFolderStructure);
        EXPECT_TRUE(s.rootFolder.isEmpty());
    }
}

TEST(CaptureSettings, CopiesEachGroupOnItsOwn)
{
    CompressionSettings c;
    c.setCompressionMode(CompressionSettings::TargetPercent);
    c.setOutputFormat(CompressionSettings::WebP);
    c.setQuality(61);
    // A value beyond 32 bits shows that the snapshot keeps the full 64-bit size; setting the unit
    // afterwards leaves the stored number unchanged.
    c.setTargetFileSize(123456789012);
    c.setTargetPercent(37);
    c.setKeepMetadata(false);
    c.setKeepDateTime(false);
    c.setKeepCamera(false);
    c.setKeepGPS(true);
    c.setKeepCopyright(false);
    c.setOptimizationLevel(3);
    c.setStripColorProfiles(true);
    c.setTargetSizeUnit(CompressionSettings::Megabytes);
    ResizeSettings r;
    r.setMode(ResizeSettings::LongSide);
    r.setSizeForMode(ResizeSettings::LongSide, 1024);
    OutputSettings o;
    o.setDirPath("/out/dir");
    o.setConvertToSourceFolder(true);
    o.setOverwriteExisting(true);
    o.setKeepFolderStructure(true);
    o.setRootFolder("/photos//2024/");

    CompressionEngine engine;
    engine.setSettings(&c, &r, &o);
    const SettingsSnapshot s = engine.captureSettings();
    // TargetPercent is stored as 3 and WebP as 3, the same value that determineOutputFormat maps
    // to webp.
    EXPECT_EQ(s.compressionMode, 3);
    EXPECT_EQ(s.outputFormat, 3);
    EXPECT_EQ(s.quality, 61);
    EXPECT_EQ(s.targetFileSize, 123456789012);
    EXPECT_EQ(s.targetPercent, 37);
    EXPECT_FALSE(s.keepMetadata || s.keepDateTime || s.keepCamera || s.keepCopyright);
    EXPECT_TRUE(s.keepGPS && s.stripColorProfiles);
    EXPECT_EQ(s.optimizationLevel, 3);
    EXPECT_TRUE(s.resizeEnabled);
    // LongSide is stored as 4, and the size given for that mode is the one copied.
    EXPECT_EQ(s.resizeMode, 4);
    EXPECT_EQ(s.resizeSize, 1024);
    EXPECT_EQ(s.outputDir, "/out/dir");
    EXPECT_TRUE(s.convertToSourceFolder && s.overwriteExisting && s.keepFolderStructure);
    // The root folder is normalised: the doubled slash collapses and the trailing slash is
    // dropped.
    EXPECT_EQ(s.rootFolder, "/photos/2024");

    // Resizing off: the effective mode is Original, for which no size is stored.
    r.setEnabled(false);
    const SettingsSnapshot off = engine.captureSettings();
    EXPECT_FALSE(off.resizeEnabled);
    EXPECT_EQ(off.resizeMode, 0);
    EXPECT_EQ(off.resizeSize, -1);

    // A later change does not reach a snapshot already taken.
    c.setQuality(10);
    // The snapshot is a copy, so changing a setting later does not reach a snapshot already taken.
    EXPECT_EQ(s.quality, 61);

    CompressionEngine bare;
    // An engine that was never given settings reports the defaults of every group.
    expectDefaults(bare.captureSettings(), true, true, true);

    CompressionEngine noOutput;
    // Only the output group is missing: compression and resize come from the live objects, so the
    // quality of 10 set above shows up.
    noOutput.setSettings(&c, &r, nullptr);
    const SettingsSnapshot partial = noOutput.captureSettings();
    expectDefaults(partial, false, false, true);
    EXPECT_EQ(partial.quality, 10);

    // A group that is destroyed counts as missing.
    auto gone = std::make_unique<ResizeSettings>();
    gone->setMode(ResizeSettings::Percent);
    CompressionEngine dangling;
    dangling.setSettings(&c, gone.get(), &o);
    gone.reset();
    expectDefaults(dangling.captureSettings(), false, true, false);
}

} // namespace
