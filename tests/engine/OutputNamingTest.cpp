/*
 * Runs CompressionEngine's output naming against real folders under the test tree. Each case
 * builds its files and symlinks and resets the reservations with every source of the batch. It
 * then reserves the outputs of earlier cache hits and asks outputPathForSource for each source in
 * order, creating the chosen file before the next source asks. This covers the "_compressed"
 * suffix, numbering, overwriting, mirrored folder structure and symlinked folders, and the rule
 * that an earlier reservation or batch source is never handed out again. Separate tests cover
 * reserveCachedOutput and restoring an orphaned backup.
 */
#include "WriterTestSupport.h"

#include <QFile>

namespace {

using writertest::HomeTest;

// The output fields of SettingsSnapshot, with paths relative to the test tree; the designated
// initializers below leave every field they do not name at its default.
struct Settings
{
    QString outputDir;
    bool convertToSourceFolder = false;
    bool overwriteExisting = false;
    bool keepFolderStructure = false;
    QString rootFolder;
};

struct Case
{
    const char *name;
    QStringList existing;     // files present before the batch
    QStringList symlinks;     // "link=target", both relative to the tree
    QStringList batchSources; // sources of the batch besides `sources`
    QStringList reserved;     // outputs of earlier cache hits of the batch
    Settings settings;
    // Passed to outputPathForSource as the item's own root, after at() makes it absolute like the
    // other paths.
    QString sourceRoot;
    QString format;
    QStringList sources;      // items of one batch, in order
    QStringList expected;     // their outputs
};

class OutputNamingTest : public HomeTest
{
protected:
    // Turns the relative folders into absolute paths under the tree through at(), so the cases
    // stay independent of where the tree lives.
    SettingsSnapshot snapshot(const Settings &s) const
    {
        SettingsSnapshot snap;
        snap.outputDir = at(s.outputDir);
        snap.convertToSourceFolder = s.convertToSourceFolder;
        snap.overwriteExisting = s.overwriteExisting;
        snap.keepFolderStructure = s.keepFolderStructure;
        snap.rootFolder = at(s.rootFolder);
        return snap;
    }
};

TEST_F(OutputNamingTest, RulesOnRealFolders)
{
    const Settings beside;
    const Settings besideOverwrite{.overwriteExisting = true};
    const Settings toSource{.convertToSourceFolder = true};
    const Settings toSourceOverwrite{.convertToSourceFolder = true, .overwriteExisting = true};
    const Settings toOut{.outputDir = "out"};
    const Settings toOutOverwrite{.outputDir = "out", .overwriteExisting = true};
    // Mirroring needs both keepFolderStructure and an output folder; the variants below drop the
    // root, add a trailing slash, drop the output folder or add convertToSourceFolder.
    const Settings mirror{.outputDir = "out", .keepFolderStructure = true, .rootFolder = "r"};
    const Settings mirrorItemRoot{.outputDir = "out", .keepFolderStructure = true};
    const Settings mirrorSlashRoot{.outputDir = "out", .keepFolderStructure = true, .rootFolder = "r/"};
    const Settings mirrorNoOut{.keepFolderStructure = true, .rootFolder = "r"};
    const Settings mirrorToSource{.outputDir = "out", .convertToSourceFolder = true, .keepFolderStructure = true,
                                  .rootFolder = "r"};

    // The fields follow Case's order: name, existing, symlinks, batchSources, reserved, settings,
    // sourceRoot, format, sources, expected. For example, in "overwrite on never replaces a batch
    // source", out/b.jpg is also a batch source, so even with overwrite on the output becomes
    // "out/b (1).jpg".
    const Case cases[] = {
        {"beside the source: _compressed", {"a/photo.jpg"}, {}, {}, {}, beside, {}, "jpg",
         {"a/photo.jpg"}, {"a/photo_compressed.jpg"}},
        {"_compressed taken, overwrite off: numbered from the complete base name",
         {"a/photo.jpg", "a/photo_compressed.jpg"}, {}, {}, {}, beside, {}, "jpg",
         {"a/photo.jpg"}, {"a/photo (1).jpg"}},
        {"_compressed taken, overwrite on: replaced", {"a/photo.jpg", "a/photo_compressed.jpg"}, {}, {}, {},
         besideOverwrite, {}, "jpg", {"a/photo.jpg"}, {"a/photo_compressed.jpg"}},
        {"numbers skip names in use", {"a/photo.jpg", "a/photo_compressed.jpg", "a/photo (1).jpg"}, {}, {}, {},
         beside, {}, "jpg", {"a/photo.jpg"}, {"a/photo (2).jpg"}},
        {"new format beside the source", {"a/photo.png"}, {}, {}, {}, beside, {}, "jpg",
         {"a/photo.png"}, {"a/photo.jpg"}},
        {"convert to source folder replaces the source", {"a/photo.jpg"}, {}, {}, {}, toSource, {}, "jpg",
         {"a/photo.jpg"}, {"a/photo.jpg"}},
        {"convert to source folder, other file in the way, overwrite off", {"a/photo.png", "a/photo.jpg"}, {}, {}, {},
         toSource, {}, "jpg", {"a/photo.png"}, {"a/photo (1).jpg"}},
        {"convert to source folder, other file in the way, overwrite on", {"a/photo.png", "a/photo.jpg"}, {}, {}, {},
         toSourceOverwrite, {}, "jpg", {"a/photo.png"}, {"a/photo.jpg"}},
        {"same name from two folders: the second is numbered before either exists", {"x/a.png", "y/a.png"}, {}, {},
         {}, toOut, {}, "jpg", {"x/a.png", "y/a.png"}, {"out/a.jpg", "out/a (1).jpg"}},
        {"overwrite on never replaces a batch source", {"out/b.jpg", "z/b.png"}, {}, {"out/b.jpg"}, {},
         toOutOverwrite, {}, "jpg", {"z/b.png"}, {"out/b (1).jpg"}},
        {"overwrite on replaces a file that is no source", {"out/b.jpg", "z/b.png"}, {}, {}, {}, toOutOverwrite, {},
         "jpg", {"z/b.png"}, {"out/b.jpg"}},
        {"overwrite on never replaces a reserved path", {"out/b.jpg", "z/b.png"}, {}, {}, {"out/b.jpg"},
         toOutOverwrite, {}, "jpg", {"z/b.png"}, {"out/b (1).jpg"}},
        {"a cache hit's output is reserved", {"x/a.png"}, {}, {}, {"out/a.jpg"}, toOut, {}, "jpg",
         {"x/a.png"}, {"out/a (1).jpg"}},
        {"complete base name keeps inner dots", {"a/my.photo.v2.png"}, {}, {}, {}, toOut, {}, "webp",
         {"a/my.photo.v2.png"}, {"out/my.photo.v2.webp"}},
        {"structure below the root is mirrored; outside or at the root it is not",
         {"r/s/t/i.png", "other/j.png", "r/k.png"}, {}, {}, {}, mirror, {}, "jpg",
         {"r/s/t/i.png", "other/j.png", "r/k.png"}, {"out/s/t/i.jpg", "out/j.jpg", "out/k.jpg"}},
        {"the item's source root serves when no root is set", {"r/s/t/i.png"}, {}, {}, {}, mirrorItemRoot, "r", "jpg",
         {"r/s/t/i.png"}, {"out/s/t/i.jpg"}},
        {"a root with a trailing slash", {"r/s/i.png"}, {}, {}, {}, mirrorSlashRoot, {}, "jpg",
         {"r/s/i.png"}, {"out/s/i.jpg"}},
        {"a folder that only starts like the root is outside it", {"r2/s/i.png"}, {}, {}, {}, mirror, {}, "jpg",
         {"r2/s/i.png"}, {"out/i.jpg"}},
        {"\"..\" in the source path cannot leave the output folder", {"x/i.png"}, {}, {}, {}, mirror, {}, "jpg",
         {"r/../x/i.png", "r/s/../../../i.png"}, {"out/i.jpg", "out/i (1).jpg"}},
        {"structure needs an output folder", {"r/s/i.png"}, {}, {}, {}, mirrorNoOut, {}, "jpg",
         {"r/s/i.png"}, {"r/s/i.jpg"}},
        {"convert to source folder never nests the structure in the source folder", {"r/s/t/i.png"}, {}, {}, {},
         mirrorToSource, {}, "jpg", {"r/s/t/i.png"}, {"r/s/t/i.jpg"}},
        {"one file through a symlinked folder is one reservation", {"a/p.png"}, {"l=a"}, {}, {}, toSource, {}, "png",
         {"a/p.png", "l/p.png"}, {"a/p.png", "l/p (1).png"}},
        {"one output folder through a symlink is one reservation", {"x/a.png"}, {"outlink=out"}, {}, {"outlink/a.jpg"},
         toOut, {}, "jpg", {"x/a.png"}, {"out/a (1).jpg"}},
    };

    // Every case starts from an empty tree, so files written by an earlier case cannot occupy a
    // name.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_tree.remove();
        ASSERT_TRUE(QDir().mkpath(m_tree.path()));
        for (const QString &file : c.existing)
            make(file);
        // The output folder always exists, so cases that use it need not list a file in it.
        QDir().mkpath(at("out"));
        for (const QString &link : c.symlinks) {
            // Each entry is "link=target"; QFile::link takes the target first and the new link
            // name second.
            const QStringList parts = link.split('=');
            ASSERT_TRUE(QFile::link(at(parts[1]), at(parts[0])));
        }

        CompressionEngine engine;
        QStringList batch;
        // The reservations cover the listed sources and the extra batch sources, so the engine
        // treats both as files it must not overwrite.
        for (const QString &s : c.sources + c.batchSources)
            batch << at(s);
        engine.resetOutputReservations(batch);
        // Each listed path is new to this batch, so its reservation must succeed.
        for (const QString &r : c.reserved)
            ASSERT_TRUE(engine.reserveCachedOutput(at(r)));

        const SettingsSnapshot snap = snapshot(c.settings);
        QStringList outputs;
        for (const QString &source : c.sources) {
            const QString path = engine.outputPathForSource(at(source), c.format, snap, at(c.sourceRoot));
            // The path is made relative to the tree so it can be compared with the expected names.
            outputs << QDir(m_tree.path()).relativeFilePath(path);
            // The chosen path is written before the next item asks.
            if (!QFileInfo::exists(path))
                make(outputs.last());
        }
        // The joined strings are compared so a failure shows the whole batch at once, in order.
        EXPECT_EQ(outputs.join(" | ").toStdString(), c.expected.join(" | ").toStdString());
    }
}

// The same file reached through "./" counts as the same reservation, so reservations compare
// resolved paths, not spellings. A reset clears them.
TEST_F(OutputNamingTest, CachedOutputIsReservedOnce)
{
    CompressionEngine engine;
    engine.resetOutputReservations({});
    const QString out = make("out/a.jpg");
    EXPECT_TRUE(engine.reserveCachedOutput(out));
    EXPECT_FALSE(engine.reserveCachedOutput(at("out/./a.jpg")));
    // A new batch forgets the reservations of the previous one.
    engine.resetOutputReservations({});
    EXPECT_TRUE(engine.reserveCachedOutput(out));
}

// A swap interrupted by an earlier build could leave the previous file only as "<out>.qvorig":
// it is put back before the name is judged, so it is neither lost nor silently overwritten.
TEST_F(OutputNamingTest, OrphanedBackupIsRestoredBeforeTheChoice)
{
    // The leftover ".qvtmp" is removed and ".qvorig" is renamed back to a.jpg. Overwrite is not
    // set, so the restored file keeps its name and the new output is numbered.
    make("x/a.png");
    make("out/a.jpg.qvorig", "previous");
    make("out/a.jpg.qvtmp", "half");
    CompressionEngine engine;
    engine.resetOutputReservations({at("x/a.png")});
    SettingsSnapshot snap;
    snap.outputDir = at("out");
    EXPECT_EQ(engine.outputPathForSource(at("x/a.png"), "jpg", snap, {}), at("out/a (1).jpg"));
    EXPECT_EQ(fixtures::readFile(at("out/a.jpg")), "previous");
    EXPECT_EQ(listTree(), QStringList({"out", "out/a.jpg", "x", "x/a.png"}));
}

} // namespace
