/*
 * Exercises CompressionCache end to end: the settings and file hashes, the keys built from them,
 * lookups that check the recorded output on disk, the JSON file it loads and saves, how it handles
 * an unusable file, and eviction. Each test gets a fresh temporary home, so the cache location
 * resolves inside it and nothing touches a real cache. Separate CompressionCache objects share
 * state only through the cache file, so a test saves with one object (or lets its destructor save)
 * and reloads with another. Some tests write the JSON by hand to set up records the public insert
 * cannot produce.
 */
#include "engine/CompressionCache.h"

#include "Fixtures.h"
#include "UntrustedFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>

// Readable failure messages.
static void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using fixtures::readFile;
using fixtures::writeFile;

// The cache file lives below the home folder in test mode; every test gets its own home.
class CompressionCacheTest : public ::testing::Test
{
protected:
    // Points HOME at the temporary folder before any cache is built, so QStandardPaths resolves
    // the cache location inside it; the old value is kept for TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_home.path()));
        // Stops the test if the cache location does not follow HOME, since the test would then
        // read and write a cache outside the temporary folder.
        ASSERT_TRUE(QStandardPaths::writableLocation(QStandardPaths::CacheLocation).startsWith(m_home.path()));
    }
    void TearDown() override { qputenv("HOME", m_oldHome); }

    // The path the cache is expected to use; one test checks cacheFilePath() against it, and the
    // others read and write it directly.
    QString cacheFile() const
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath("compression_cache.json");
    }

    // Writes a file of the given size in the temporary home and returns its path.
    QString makeOutput(const QString &name, qint64 size) const
    {
        const QString path = m_home.filePath(name);
        writeFile(path, QByteArray(size, 'x'));
        return path;
    }

    // Reads whatever the last save wrote; a missing file or a document that is not a JSON array
    // gives an empty array, so an empty result alone cannot tell the two apart.
    QJsonArray savedArray() const { return QJsonDocument::fromJson(readFile(cacheFile())).array(); }

    QTemporaryDir m_home;
    QByteArray m_oldHome;
};

// Passed wherever hashing must run to the end; one test passes a flag that is already set to check
// that cancelling gives an empty hash.
const std::atomic<bool> kNeverCancelled{false};

TEST_F(CompressionCacheTest, SettingsHashHasTheFixedByteLayout)
{
    // Known answers computed independently over the documented byte sequence.
    EXPECT_EQ(CompressionCache::computeSettingsHash(SettingsSnapshot{}),
              "eab19db5625a053a1d158ac3c3f044a07169793c0cf1966023ddd2f1d1029769");

    // Every field is set away from its default, so the hand-built byte sequence below covers all
    // of them, including non-ASCII text in both paths.
    SettingsSnapshot s;
    s.compressionMode = 3;
    s.outputFormat = 5;
    s.quality = 61;
    s.targetFileSize = 123456789012;
    s.targetPercent = 37;
    s.keepMetadata = false;
    s.keepDateTime = true;
    s.keepCamera = false;
    s.keepGPS = true;
    s.keepCopyright = false;
    s.optimizationLevel = 3;
    s.stripColorProfiles = true;
    s.resizeEnabled = true;
    s.resizeMode = 4;
    s.resizeSize = 1024;
    s.outputDir = QString::fromUtf8("/out/Bilder ü");
    s.convertToSourceFolder = true;
    s.overwriteExisting = true;
    s.keepFolderStructure = false;
    s.rootFolder = QString::fromUtf8("/r/ß");
    // The expected input is spelled out byte by byte, with 0x1f between parts and the paths as
    // UTF-8. The hash must equal both the SHA-256 of these bytes and the fixed hex answer, so
    // changing any field's order, separator or encoding fails the test.
    const QByteArray bytes = QByteArray("3\x1f" "5\x1f" "61\x1f" "123456789012\x1f" "37\x1f" "010101\x1f" "4\x1f"
                                        "1024\x1f" "13\x1f" "1\x1f") + QString::fromUtf8("/out/Bilder ü").toUtf8()
                             + "\x1f" "10\x1f" + QString::fromUtf8("/r/ß").toUtf8();
    const QString hash = CompressionCache::computeSettingsHash(s);
    EXPECT_EQ(hash, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(hash, "2e877a36c60d785ad1d106160177b0813ed725b60ad48c9fc936b37544b970bc");

    // Every field of the snapshot reaches the hash.
    const std::function<void(SettingsSnapshot &)> changes[] = {
        [](auto &x) { x.compressionMode = 1; }, [](auto &x) { x.outputFormat = 2; },
        [](auto &x) { x.quality = 62; }, [](auto &x) { x.targetFileSize = 1; },
        [](auto &x) { x.targetPercent = 36; }, [](auto &x) { x.keepMetadata = true; },
        [](auto &x) { x.keepDateTime = false; }, [](auto &x) { x.keepCamera = true; },
        [](auto &x) { x.keepGPS = false; }, [](auto &x) { x.keepCopyright = true; },
        [](auto &x) { x.optimizationLevel = 0; }, [](auto &x) { x.stripColorProfiles = false; },
        [](auto &x) { x.resizeEnabled = false; }, [](auto &x) { x.resizeMode = 5; },
        [](auto &x) { x.resizeSize = -1; }, [](auto &x) { x.outputDir = "/out/other"; },
        [](auto &x) { x.convertToSourceFolder = false; }, [](auto &x) { x.overwriteExisting = false; },
        [](auto &x) { x.keepFolderStructure = true; }, [](auto &x) { x.rootFolder = ""; },
    };
    // The set starts with the base hash and gets one hash per single-field change. With the 20
    // changes listed, it should end with 21 distinct values; a field the hash ignores, or two
    // changes that collide, leaves it smaller.
    QSet<QString> seen{hash};
    for (const auto &change : changes) {
        SettingsSnapshot t = s;
        change(t);
        seen.insert(CompressionCache::computeSettingsHash(t));
    }
    EXPECT_EQ(seen.size(), int(std::size(changes)) + 1);
}

TEST_F(CompressionCacheTest, KeysJoinHashAndSourceLocation)
{
    const QString settings(64, 'a');
    // The variant key is the settings hash, '#', and 16 hex digits derived from the source path
    // and root; an empty root gives a different suffix for the same path.
    EXPECT_EQ(CompressionCache::variantKey(settings, "/a/b.jpg", "/a"), settings + "#53e608784ec321da");
    EXPECT_EQ(CompressionCache::variantKey(settings, "/a/b.jpg", ""), settings + "#e761121d8856ada5");
    // The cache key joins the file hash and the variant with ':'; a '#' inside the variant is kept
    // as it is.
    EXPECT_EQ(CompressionCache::cacheKey("f00d", "v#1"), "f00d:v#1");
}

TEST_F(CompressionCacheTest, FileHashMatchesSha256sum)
{
    // A fixed seed makes the random content, and so the expected hashes, the same on every run.
    std::mt19937 rng(7);
    QByteArray data(3 * 65536 + 123, Qt::Uninitialized);
    for (char &c : data)
        c = char(rng());
    const struct
    {
        const char *name;
        QByteArray content;
    } files[] = {{"empty.bin", {}}, {"small.bin", "hello"}, {"exact.bin", data.left(65536)}, {"large.bin", data}};
    for (const auto &f : files) {
        const QString path = m_home.filePath(f.name);
        ASSERT_TRUE(writeFile(path, f.content));
        QString out;
        ASSERT_EQ(fixtures::runTool("sha256sum", {path}, &out), 0);
        const QString hash = CompressionCache::computeFileHash(path, kNeverCancelled);
        // sha256sum prints the hex digest first and then the file name, so the first
        // space-separated field is the digest.
        EXPECT_EQ(hash, out.section(' ', 0, 0)) << f.name;
        EXPECT_EQ(hash.size(), 64);
    }
    // A missing file, a flag already set to cancelled, and a folder each give an empty string
    // rather than a hash.
    EXPECT_TRUE(CompressionCache::computeFileHash(m_home.filePath("missing.bin"), kNeverCancelled).isEmpty());
    const std::atomic<bool> cancelled{true};
    EXPECT_TRUE(CompressionCache::computeFileHash(m_home.filePath("large.bin"), cancelled).isEmpty());
    EXPECT_TRUE(CompressionCache::computeFileHash(m_home.path(), kNeverCancelled).isEmpty()) << "a folder has no hash";
}

// Links to devices, named pipes, sockets and folders named like images have no hash: hashing
// neither blocks on a pipe nor reads a device for ever (in a child process, so that a reader
// that does fails the test instead of hanging it). A file that grows while it is hashed is
// hashed as it was when opened.
TEST_F(CompressionCacheTest, FileHashRefusesWhatIsNoRegularFile)
{
    const QList<untrusted::Entry> entries = untrusted::makeEntries(m_home.path());
    ASSERT_FALSE(entries.isEmpty());
    // The hashing runs in a bounded child process. Each entry writes one line, which must be empty
    // if no hash was produced.
    const QList<untrusted::Outcome> outcomes = untrusted::runBounded({[entries] {
        QByteArray report;
        for (const untrusted::Entry &entry : entries)
            report += CompressionCache::computeFileHash(entry.path, kNeverCancelled).toUtf8() + '\n';
        return report;
    }});
    ASSERT_TRUE(outcomes.at(0).finished) << "still hashing after the ceiling";
    ASSERT_FALSE(outcomes.at(0).crashed) << "crashed (out of memory?)";
    const QList<QByteArray> lines = outcomes.at(0).output.split('\n');
    // The trailing newline leaves one extra empty part after the split, so the check allows more
    // lines than entries.
    ASSERT_GE(lines.size(), entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        EXPECT_TRUE(lines.at(i).isEmpty()) << qPrintable(entries.at(i).path) << " is " << entries.at(i).what;
}

TEST_F(CompressionCacheTest, LookupHitsOnlyWhileTheOutputKeepsItsSize)
{
    const QString output = makeOutput("out.jpg", 100);
    const QString gone = makeOutput("gone.jpg", 50);
    CompressionCache cache;
    const QDateTime now = QDateTime::currentDateTime();
    // The entry fields are output path, compressed size, original size and time. The compressed
    // size equals the output's real size, and a lookup only hits while that still holds.
    cache.insert("hash", "variantA", {output, 100, 400, now});
    cache.insert("hash", "variantB", {gone, 50, 400, now});

    CacheEntry entry;
    EXPECT_TRUE(cache.getIfExists("hash", "variantA", entry));
    EXPECT_EQ(entry.outputPath, output);
    EXPECT_EQ(entry.originalSize, 400);
    EXPECT_FALSE(cache.getIfExists("hash", "variantC", entry)) << "another source location is another variant";
    EXPECT_FALSE(cache.getIfExists("other", "variantA", entry));

    // Rewritten with another size: a miss that removes the entry.
    writeFile(output, QByteArray(101, 'y'));
    // Clearing the entry before each lookup shows whether getIfExists filled it.
    entry = {};
    EXPECT_FALSE(cache.getIfExists("hash", "variantA", entry));
    // The first lookup after the size change still copies the entry out but reports a miss; the
    // second lookup finds nothing, which shows the first one removed the entry.
    EXPECT_EQ(entry.outputPath, output) << "the entry is handed out while present";
    entry = {};
    EXPECT_FALSE(cache.getIfExists("hash", "variantA", entry));
    EXPECT_TRUE(entry.outputPath.isEmpty()) << "the stale entry was removed";

    // With its output deleted, variantB misses and is removed too. Both entries are now gone, so
    // the save writes an empty list.
    QFile::remove(gone);
    EXPECT_FALSE(cache.getIfExists("hash", "variantB", entry));
    cache.save();
    EXPECT_TRUE(savedArray().isEmpty());

    // Storing under an existing key replaces the entry.
    cache.insert("hash", "variantA", {output, 101, 400, now});
    EXPECT_TRUE(cache.getIfExists("hash", "variantA", entry));
    EXPECT_EQ(entry.compressedSize, 101);
}

// An output rewritten in place at the same size (a truncated copy padded, another encoding) no
// longer holds what was recorded: with the output's hash on record, that is a miss.
TEST_F(CompressionCacheTest, LookupMissesAnOutputRewrittenAtItsSize)
{
    const QString output = makeOutput("same.jpg", 200);
    const QString hash = CompressionCache::computeFileHash(output, kNeverCancelled);
    const QString keptOutput = makeOutput("kept.jpg", 300);
    const QString keptHash = CompressionCache::computeFileHash(keptOutput, kNeverCancelled);
    // The records carry outputHash, which insert cannot set, so the cache file is written by hand
    // with the hashes of the two outputs as they are now.
    const QByteArray records = "[{\"compressedSize\":200,\"key\":\"h:v\",\"originalSize\":900,\"outputHash\":\""
                               + hash.toLatin1() + "\",\"outputPath\":\"" + output.toUtf8()
                               + "\",\"timestamp\":\"2024-05-06T07:08:09\"},"
                                 "{\"compressedSize\":300,\"key\":\"h:w\",\"originalSize\":900,\"outputHash\":\""
                               + keptHash.toLatin1() + "\",\"outputPath\":\"" + keptOutput.toUtf8()
                               + "\",\"timestamp\":\"2024-05-06T07:08:09\"}]";
    QDir().mkpath(QFileInfo(cacheFile()).path());
    ASSERT_TRUE(writeFile(cacheFile(), records));

    CompressionCache cache;
    CacheEntry entry;
    EXPECT_TRUE(cache.getIfExists("h", "v", entry));
    EXPECT_EQ(entry.outputHash, hash);
    EXPECT_TRUE(cache.getIfExists("h", "w", entry));

    // Same length, different bytes: the size check alone would still pass, so only the recorded
    // output hash can cause this miss.
    writeFile(output, QByteArray(200, 'z'));
    EXPECT_FALSE(cache.getIfExists("h", "v", entry));
    EXPECT_FALSE(cache.getIfExists("h", "v", entry)) << "the stale entry was removed";
    // A changed file invalidates only its own entry; the other record still hits.
    EXPECT_TRUE(cache.getIfExists("h", "w", entry));

    // Recorded hashes survive a save and a load.
    cache.save();
    CompressionCache again;
    ASSERT_TRUE(again.getIfExists("h", "w", entry));
    EXPECT_EQ(entry.outputHash, keptHash);
    // The hash reloaded from disk is still checked: rewriting this output at its size makes the
    // reloaded entry miss as well.
    writeFile(keptOutput, QByteArray(300, 'q'));
    EXPECT_FALSE(again.getIfExists("h", "w", entry));
}

TEST_F(CompressionCacheTest, FileIsCompactSortedJsonAndLoadsBack)
{
    const QString output = makeOutput("a b.webp", 321);
    // The time has 500 milliseconds, which the saved text and the reloaded entry show are dropped.
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9, 500));
    {
        CompressionCache cache;
        EXPECT_EQ(cache.cacheFilePath(), cacheFile());
        cache.insert("ff", "v#1", {output, 321, 5000000000, when});
    } // the destructor saves

    const QByteArray text = readFile(cacheFile());
    // The expected file is one compact line with members in alphabetical order. outputHash is
    // absent because the inserted record had none, and an original size above 32 bits is written
    // as a plain integer.
    const QByteArray expected = "[{\"compressedSize\":321,\"key\":\"ff:v#1\",\"originalSize\":5000000000,\"outputPath\":\""
                                + output.toUtf8() + "\",\"timestamp\":\"2024-05-06T07:08:09\"}]";
    EXPECT_EQ(text, expected);

    CompressionCache again;
    CacheEntry entry;
    ASSERT_TRUE(again.getIfExists("ff", "v#1", entry));
    EXPECT_EQ(entry.compressedSize, 321);
    EXPECT_EQ(entry.originalSize, 5000000000);
    // The reloaded time has whole seconds, matching the text that was saved.
    EXPECT_EQ(entry.timestamp, QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
}

TEST_F(CompressionCacheTest, CorruptFilesAreIgnoredAndReplaced)
{
    const QString output = makeOutput("o.png", 10);
    // This record lacks originalSize and timestamp, yet it should still hit, because its
    // compressedSize matches the 10-byte output.
    const QByteArray valid = "[{\"key\":\"h:v\",\"outputPath\":\"" + output.toUtf8() + "\",\"compressedSize\":10}]";
    const struct
    {
        const char *what;
        QByteArray content;
        bool hit;
    } cases[] = {
        {"an object", "{\"key\":\"h:v\"}", false},
        {"invalid JSON", "not json [", false},
        {"truncated", valid.left(valid.size() - 5), false},
        {"binary", QByteArray("\x00\xff\x01", 3), false},
        {"a folder in its place", {}, false},
        {"valid, members missing", valid, true},
        {"valid with junk elements", "[1,\"x\",null," + valid.mid(1), true},
    };
    for (const auto &tc : cases) {
        // Both a file and a folder at the cache path are cleared, since one case leaves a folder
        // there.
        QFile::remove(cacheFile());
        QDir(cacheFile()).removeRecursively();
        QDir().mkpath(QFileInfo(cacheFile()).path());
        if (QByteArray(tc.what) == "a folder in its place")
            QDir().mkpath(cacheFile());
        else
            ASSERT_TRUE(writeFile(cacheFile(), tc.content));
        CompressionCache cache;
        CacheEntry entry;
        // Only an array with a usable record hits; junk elements before the record are skipped,
        // and any other shape yields no entry.
        EXPECT_EQ(cache.getIfExists("h", "v", entry), tc.hit) << tc.what;
        if (tc.hit)
            EXPECT_EQ(entry.originalSize, 0) << "a missing size reads 0";
    }

    // The next save replaces a corrupt file.
    QDir(cacheFile()).removeRecursively();
    // A fresh cache over a broken file still saves a valid one-entry array in its place.
    writeFile(cacheFile(), "{broken");
    {
        CompressionCache cache;
        cache.insert("h", "v", {output, 10, 20, QDateTime::currentDateTime()});
        cache.save();
    }
    EXPECT_EQ(savedArray().size(), 1);
}

// A cache file that cannot be read as the cache (cut short by a full disk or a copy, not JSON at
// all, or JSON of another shape) is moved aside under a dated name, never dropped, and the user is
// told once; the next save starts a new file. A sound file, an empty list or no file moves nothing.
TEST_F(CompressionCacheTest, UnusableFileIsMovedAsideAndReportedOnce)
{
    const QString output = makeOutput("kept.jpg", 10);
    QByteArray sound;
    {
        CompressionCache cache;
        // Four records with 64-character keys make the sound file longer than 800 bytes, so the
        // 700-byte cut really ends inside the data.
        for (int i = 0; i < 4; ++i)
            cache.insert(QString(64, QLatin1Char('a' + i)), QString(64, 'e') + "#0123456789abcdef",
                         {output, 10, 1000 + i, QDateTime::currentDateTime()});
    }
    sound = readFile(cacheFile());
    ASSERT_GT(sound.size(), 800);
    // The expected reasons go through the same translation context as the cache, so they match
    // whatever translation is loaded.
    const QString damaged = QCoreApplication::translate("CompressionCache", "it is damaged");
    const QString notAList = QCoreApplication::translate("CompressionCache", "it holds no list of results");
    const struct
    {
        const char *what;
        QByteArray content; // null: a folder in its place
        QString reason;     // empty: nothing is wrong
    } cases[] = {
        {"cut after one byte", sound.left(1), damaged},
        {"cut after 700 bytes", sound.left(700), damaged},
        {"cut in half", sound.left(sound.size() / 2), damaged},
        {"one byte short", sound.chopped(1), damaged},
        {"empty", QByteArray(""), damaged},
        {"not JSON", "compression cache", damaged},
        {"binary", QByteArray("\x00\xff\x01\x02", 4), damaged},
        {"an object", "{\"key\":\"h:v\",\"outputPath\":\"/x\"}", notAList},
        {"a list of texts", "[\"a\",\"b\"]", notAList},
        {"a list of numbers", "[1,2,3]", notAList},
        {"records of the wrong types", "[{\"key\":5,\"outputPath\":[]},{\"key\":null}]", notAList},
        {"a folder in its place", QByteArray(), QCoreApplication::translate("CompressionCache", "it is not a file")},
        {"sound", sound, {}},
        {"an empty list", "[]", {}},
    };
    const QString folder = QFileInfo(cacheFile()).path();
    const QStringList asidePattern{QStringLiteral("compression_cache-unusable-*.json")};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The whole folder is recreated for each case, so files moved aside by earlier cases do
        // not count.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        if (c.content.isNull())
            ASSERT_TRUE(QDir().mkpath(cacheFile()));
        else
            ASSERT_TRUE(writeFile(cacheFile(), c.content));

        CompressionCache cache;
        // takeReplacement reports once: a second call right after must be empty.
        const auto replaced = cache.takeReplacement();
        EXPECT_FALSE(cache.takeReplacement().has_value()) << "told twice";
        // All entries, hidden ones included, are listed, because a folder in place of the cache
        // file is moved aside as a folder.
        const QStringList aside = QDir(folder).entryList(asidePattern, QDir::AllEntries | QDir::Hidden);
        CacheEntry entry;
        // Sound content and an empty list stay in place untouched, with nothing reported and
        // nothing moved.
        if (c.reason.isEmpty()) {
            EXPECT_FALSE(replaced.has_value());
            EXPECT_TRUE(aside.isEmpty()) << qPrintable(aside.join(' '));
            EXPECT_EQ(readFile(cacheFile()), c.content);
            continue;
        }
        ASSERT_TRUE(replaced.has_value());
        EXPECT_EQ(replaced->reason, c.reason);
        ASSERT_EQ(aside.size(), 1);
        // The moved name must be the cache name with "-unusable-", eight digits, a dash, six
        // digits and ".json".
        EXPECT_TRUE(QRegularExpression("^compression_cache-unusable-\\d{8}-\\d{6}\\.json$").match(aside.first()).hasMatch())
            << qPrintable(aside.first());
        EXPECT_EQ(replaced->movedTo, QDir(folder).filePath(aside.first()));
        // The folder case has no content to compare, so only files are checked byte for byte.
        if (!c.content.isNull())
            EXPECT_EQ(readFile(replaced->movedTo), c.content) << "moved as it was";
        EXPECT_FALSE(QFileInfo::exists(cacheFile()));
        // Records from a moved-aside file are not loaded, even when part of it would still parse.
        EXPECT_FALSE(cache.getIfExists(QString(64, 'a'), QString(64, 'e') + "#0123456789abcdef", entry));

        // The next save starts a new cache beside the old file.
        cache.insert("h", "v", {output, 10, 20, QDateTime::currentDateTime()});
        cache.save();
        EXPECT_EQ(savedArray().size(), 1);
        // The save writes a new cache file and leaves the one moved-aside file as it was.
        EXPECT_EQ(QDir(folder).entryList(asidePattern, QDir::AllEntries | QDir::Hidden).size(), 1);
        // The newly saved file is sound, so a fresh load has nothing to report.
        CompressionCache again;
        EXPECT_FALSE(again.takeReplacement().has_value());
    }
}

TEST_F(CompressionCacheTest, SaveReplacesTheFileInsteadOfRewritingIt)
{
    QDir().mkpath(QFileInfo(cacheFile()).path());
    ASSERT_TRUE(writeFile(cacheFile(), "[]"));
    // A second name for the old file: it keeps the old content only when save renames a new file in.
    const QString link = m_home.filePath("old-cache.json");
    // A hard link keeps the old inode reachable. If save rewrote the file in place, the link would
    // show the new content too.
    ASSERT_EQ(::link(QFile::encodeName(cacheFile()).constData(), QFile::encodeName(link).constData()), 0);
    {
        CompressionCache cache;
        cache.insert("h", "v", {"/nowhere", 1, 2, QDateTime::currentDateTime()});
        cache.save();
    }
    // The link still holds the old content, so save must have put a new file under the cache name.
    EXPECT_EQ(readFile(link), "[]");
    EXPECT_EQ(savedArray().size(), 1);
    const QStringList leftovers = QDir(QFileInfo(cacheFile()).path()).entryList(QDir::Files);
    // Only the cache file is left in its folder, so no temporary file from the save stays behind.
    EXPECT_EQ(leftovers, QStringList{"compression_cache.json"});
}

TEST_F(CompressionCacheTest, EvictionTrimsToNineThousandOldestFirst)
{
    struct Item
    {
        QString fileHash;
        QDateTime when;
    };
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0));
    std::vector<Item> items;
    for (int i = 0; i < 3; ++i)
        items.push_back({QStringLiteral("invalid-%1").arg(i), QDateTime()});
    for (int i = 0; i < 990; ++i)
        items.push_back({QStringLiteral("old-%1").arg(i, 4, 10, QLatin1Char('0')), base.addSecs(i)});
    for (int i = 0; i < 20; ++i) // equal times: the cut falls inside this group, ordered by key
        items.push_back({QStringLiteral("tie-%1").arg(i, 2, 10, QLatin1Char('0')), base.addSecs(5000)});
    // 3 invalid times, 990 old entries, 20 tied ones and 8988 new ones make 10001. Trimming to
    // 9000 removes 1001: the 3 invalid, the 990 old and the first 8 tied entries by key.
    for (int i = 0; i < 8988; ++i)
        items.push_back({QStringLiteral("new-%1").arg(i, 4, 10, QLatin1Char('0')), base.addSecs(10000 + i)});
    ASSERT_EQ(items.size(), 10001u);
    // Shuffling with a fixed seed makes sure eviction follows the times rather than insertion
    // order, and the order is the same on every run.
    std::shuffle(items.begin(), items.end(), std::mt19937(3));

    CompressionCache cache;
    // All but the last item are inserted first, to show that 10000 entries are saved without
    // eviction.
    for (size_t i = 0; i + 1 < items.size(); ++i)
        cache.insert(items[i].fileHash, "v", {"/x", 1, 1, items[i].when});
    cache.save();
    EXPECT_EQ(savedArray().size(), 10000) << "no eviction up to 10,000 entries";

    cache.insert(items.back().fileHash, "v", {"/x", 1, 1, items.back().when});
    cache.save();
    QSet<QString> kept;
    for (const QJsonValue &v : savedArray())
        kept.insert(v.toObject().value("key").toString());
    ASSERT_EQ(kept.size(), 9000);
    for (const Item &item : items) {
        // Tied keys are ordered as text: "tie-00" through "tie-07" sort before "tie-08" and are
        // the 8 evicted, and "tie-08" onward are kept.
        const bool removed = item.fileHash.startsWith("invalid") || item.fileHash.startsWith("old")
                             || (item.fileHash.startsWith("tie") && item.fileHash < QLatin1String("tie-08"));
        EXPECT_EQ(kept.contains(item.fileHash + ":v"), !removed) << qPrintable(item.fileHash);
    }
}

} // namespace
