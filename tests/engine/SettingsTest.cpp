/*
 * Tests the preferences layer. Settings owns compression, resize and output sub-objects. restore()
 * reads the "UserSettings" group, keeps the default for any stored value that is out of range or
 * of the wrong kind, and writes the whole group back. After that, every change is saved at once.
 * The fixture points the user-scope store at a fresh temporary folder for each test, and the
 * standalone tests check that each sub-object's setters clamp, normalise and signal only on a real
 * change, in a fixed order.
 */
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "engine/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Every test gets its own preferences folder; the user's real store is never touched.
class SettingsTest : public ::testing::Test
{
protected:
    // The environment and the path must be set before any QSettings object is built, since
    // QSettings resolves its file when constructed.
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test can fall through to the real
        // configuration folder.
        ASSERT_TRUE(m_dir.isValid());
        // XDG_CONFIG_HOME and the native user-scope path below both point at the temporary folder,
        // so Qt's lookups land there.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        // The application name becomes part of the store's file name, so it has to match the name
        // used in storePath.
        QCoreApplication::setApplicationName(QStringLiteral("Tindrel"));
    }

    // The tests check whether this file exists to tell whether anything has been written yet.
    QString storePath() const { return m_dir.filePath(QStringLiteral("Quorvia/Tindrel.conf")); }

    // A default-constructed QSettings uses the same application identity set in SetUp, so it
    // reaches the file that Settings uses.
    static void store(const QString &key, const QVariant &value)
    {
        QSettings s;
        s.setValue(QStringLiteral("UserSettings/") + key, value);
    }

    // A missing key gives an invalid QVariant, whose toString() is empty.
    static QVariant stored(const QString &key)
    {
        QSettings s;
        return s.value(QStringLiteral("UserSettings/") + key);
    }

    // The folder is deleted when the fixture is destroyed, so no stored value outlives a test.
    QTemporaryDir m_dir;
};

// The default output folder sits under the platform's Pictures location. It is computed at run
// time because that location depends on the environment.
QString defaultOutputDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation))
        .absoluteFilePath(QStringLiteral("Compressed by Quorvia"));
}

// Before restore() nothing is persisted. restore() on an empty store must write every key with its
// default exactly once.
TEST_F(SettingsTest, FirstStartKeepsDefaultsAndWritesTheWholeGroupOnce)
{
    // Precondition: the temporary folder starts empty.
    ASSERT_FALSE(QFileInfo::exists(storePath()));
    Settings settings;
    // Setting a value before restore() only changes it in memory and must not create the store
    // file.
    settings.compression()->setQuality(42); // before restore: nothing is saved
    EXPECT_FALSE(QFileInfo::exists(storePath()));
    // Setting quality back to its default of 80 keeps the table below valid whether restore()
    // keeps the in-memory value or the default.
    settings.compression()->setQuality(80);

    settings.restore();
    ASSERT_TRUE(QFileInfo::exists(storePath()));

    // Values are compared as text, so integers, enums and booleans ("true"/"false") are checked
    // the same way whatever type QSettings hands back.
    const struct
    {
        const char *key;
        QString value;
    } expected[] = {
        {"outputFormat", "0"}, {"compressionMode", "4"}, {"quality", "80"}, {"targetFileSize", "204800"},
        {"targetSizeUnit", "1"}, {"targetPercent", "50"}, {"keepMetadata", "true"}, {"keepDateTime", "true"},
        {"keepCamera", "true"}, {"keepGPS", "false"}, {"keepCopyright", "true"}, {"optimizationLevel", "1"},
        {"stripColorProfiles", "false"}, {"resizeEnabled", "false"}, {"resizeMode", "1"}, {"resizeSize1", "600"},
        {"resizeSize2", "300"}, {"resizeSize3", "300"}, {"resizeSize4", "600"}, {"resizeSize5", "50"},
        {"outputDir", defaultOutputDir()}, {"convertToSourceFolder", "false"}, {"overwriteExisting", "false"},
        {"keepFolderStructure", "false"}, {"rootFolder", ""},
    };
    QSettings s;
    s.beginGroup(QStringLiteral("UserSettings"));
    // Comparing the count against the 25 expected keys catches extra keys that the loop alone
    // would miss.
    EXPECT_EQ(s.childKeys().size(), int(std::size(expected)));
    for (const auto &e : expected)
        EXPECT_EQ(s.value(QLatin1String(e.key)).toString(), e.value) << e.key;

    // The stored resizeMode is 1, but resizeEnabled is false, so the effective mode is Original.
    EXPECT_EQ(settings.resize()->mode(), ResizeSettings::Original);
    EXPECT_EQ(settings.resize()->description(), QStringLiteral("Keep Original size"));
    // dirName() is the last component of the default output folder's path.
    EXPECT_EQ(settings.output()->dirName(), QStringLiteral("Compressed by Quorvia"));
}

// One stored key, restored: a value in range is taken, one that is out of range, no number or no
// flag keeps the default (never the nearest edge), and the store is rewritten with the result.
TEST_F(SettingsTest, RestoreKeepsTheDefaultForEveryValueOutOfRange)
{
    using Reader = std::function<QString(const Settings &)>;
    // Each getter result goes through qlonglong, so enum and integer getters all print as
    // decimals, including 64-bit sizes such as 5000000000.
    auto c = [](auto getter) -> Reader {
        return [getter](const Settings &s) { return QVariant::fromValue(qlonglong((s.compression()->*getter)())).toString(); };
    };
    // Boolean getters print through QVariant as "true" or "false", matching the text written to
    // the store.
    auto cb = [](bool (CompressionSettings::*getter)() const) -> Reader {
        return [getter](const Settings &s) { return QVariant((s.compression()->*getter)()).toString(); };
    };
    // Reads the size kept for one resize mode, whether or not that mode is active.
    auto size = [](ResizeSettings::Mode m) -> Reader {
        return [m](const Settings &s) { return QString::number(s.resize()->sizeForMode(m)); };
    };
    // selectedMode() is the remembered choice and stays readable even while resizing is off.
    const Reader selected = [](const Settings &s) { return QString::number(s.resize()->selectedMode()); };
    const Reader resizing = [](const Settings &s) { return QVariant(s.resize()->enabled()).toString(); };
    const Reader dir = [](const Settings &s) { return s.output()->dirPath(); };
    const Reader root = [](const Settings &s) { return s.output()->rootFolder(); };
    auto ob = [](bool (OutputSettings::*getter)() const) -> Reader {
        return [getter](const Settings &s) { return QVariant((s.output()->*getter)()).toString(); };
    };

    // storedValue is a QVariant so one table can store ints, strings, booleans and 64-bit numbers
    // under a key.
    const struct Case
    {
        const char *key;
        QVariant storedValue;
        Reader read;
        QString expected;
    } cases[] = {
        {"outputFormat", 99, c(&CompressionSettings::outputFormat), "0"},
        {"outputFormat", 9, c(&CompressionSettings::outputFormat), "0"},
        {"outputFormat", -1, c(&CompressionSettings::outputFormat), "0"},
        {"outputFormat", "webp", c(&CompressionSettings::outputFormat), "0"},
        {"outputFormat", 3, c(&CompressionSettings::outputFormat), "3"},
        {"outputFormat", 5, c(&CompressionSettings::outputFormat), "5"},
        {"compressionMode", -3, c(&CompressionSettings::compressionMode), "4"},
        {"compressionMode", 7, c(&CompressionSettings::compressionMode), "4"},
        {"compressionMode", 0, c(&CompressionSettings::compressionMode), "0"},
        {"compressionMode", 2, c(&CompressionSettings::compressionMode), "2"},
        {"quality", -5, c(&CompressionSettings::quality), "80"},
        {"quality", 0, c(&CompressionSettings::quality), "80"},
        {"quality", 150, c(&CompressionSettings::quality), "80"},
        {"quality", "high", c(&CompressionSettings::quality), "80"},
        {"quality", "55.5", c(&CompressionSettings::quality), "80"},
        {"quality", qlonglong(1) << 40, c(&CompressionSettings::quality), "80"},
        {"quality", 1, c(&CompressionSettings::quality), "1"},
        {"quality", 100, c(&CompressionSettings::quality), "100"},
        {"quality", 55, c(&CompressionSettings::quality), "55"},
        {"targetFileSize", 0, c(&CompressionSettings::targetFileSize), "204800"},
        {"targetFileSize", -5, c(&CompressionSettings::targetFileSize), "204800"},
        {"targetFileSize", "big", c(&CompressionSettings::targetFileSize), "204800"},
        {"targetFileSize", 1, c(&CompressionSettings::targetFileSize), "1"},
        {"targetFileSize", qlonglong(5000000000), c(&CompressionSettings::targetFileSize), "5000000000"},
        {"targetSizeUnit", 5, c(&CompressionSettings::targetSizeUnit), "1"},
        {"targetSizeUnit", -1, c(&CompressionSettings::targetSizeUnit), "1"},
        {"targetSizeUnit", 0, c(&CompressionSettings::targetSizeUnit), "0"},
        {"targetSizeUnit", 2, c(&CompressionSettings::targetSizeUnit), "2"},
        {"targetPercent", 100, c(&CompressionSettings::targetPercent), "50"},
        {"targetPercent", 0, c(&CompressionSettings::targetPercent), "50"},
        {"targetPercent", 1, c(&CompressionSettings::targetPercent), "1"},
        {"targetPercent", 99, c(&CompressionSettings::targetPercent), "99"},
        {"optimizationLevel", 7, c(&CompressionSettings::optimizationLevel), "1"},
        {"optimizationLevel", -2, c(&CompressionSettings::optimizationLevel), "1"},
        {"optimizationLevel", 0, c(&CompressionSettings::optimizationLevel), "0"},
        {"optimizationLevel", 3, c(&CompressionSettings::optimizationLevel), "3"},
        {"keepMetadata", false, cb(&CompressionSettings::keepMetadata), "false"},
        {"keepMetadata", "banana", cb(&CompressionSettings::keepMetadata), "true"},
        {"keepDateTime", false, cb(&CompressionSettings::keepDateTime), "false"},
        {"keepCamera", false, cb(&CompressionSettings::keepCamera), "false"},
        {"keepCamera", 0, cb(&CompressionSettings::keepCamera), "false"},
        {"keepGPS", true, cb(&CompressionSettings::keepGPS), "true"},
        {"keepGPS", "banana", cb(&CompressionSettings::keepGPS), "false"},
        {"keepGPS", 1, cb(&CompressionSettings::keepGPS), "true"},
        {"keepGPS", 2, cb(&CompressionSettings::keepGPS), "false"},
        {"keepCopyright", false, cb(&CompressionSettings::keepCopyright), "false"},
        {"stripColorProfiles", true, cb(&CompressionSettings::stripColorProfiles), "true"},
        {"stripColorProfiles", "yes please", cb(&CompressionSettings::stripColorProfiles), "false"},
        {"resizeEnabled", "banana", resizing, "false"},
        {"resizeMode", 0, selected, "1"},
        {"resizeMode", 9, selected, "1"},
        {"resizeMode", "wide", selected, "1"},
        {"resizeMode", 4, selected, "4"},
        {"resizeMode", 5, selected, "5"},
        {"resizeSize1", 1200, size(ResizeSettings::Width), "1200"},
        {"resizeSize2", -1, size(ResizeSettings::Height), "300"},
        {"resizeSize3", 0, size(ResizeSettings::ShortSide), "300"},
        {"resizeSize3", -4, size(ResizeSettings::ShortSide), "300"},
        {"resizeSize4", "big", size(ResizeSettings::LongSide), "600"},
        {"resizeSize4", qlonglong(1) << 40, size(ResizeSettings::LongSide), "600"},
        {"resizeSize5", 25, size(ResizeSettings::Percent), "25"},
        {"outputDir", "", dir, defaultOutputDir()},
        {"outputDir", "/srv/out", dir, "/srv/out"},
        {"convertToSourceFolder", true, ob(&OutputSettings::convertToSourceFolder), "true"},
        {"convertToSourceFolder", "banana", ob(&OutputSettings::convertToSourceFolder), "false"},
        {"overwriteExisting", true, ob(&OutputSettings::overwriteExisting), "true"},
        {"overwriteExisting", "TRUE", ob(&OutputSettings::overwriteExisting), "true"},
        {"overwriteExisting", "on", ob(&OutputSettings::overwriteExisting), "false"},
        {"keepFolderStructure", true, ob(&OutputSettings::keepFolderStructure), "true"},
        {"rootFolder", "/a//b/../c/", root, "/a/c"},
        {"rootFolder", "", root, ""},
    };

    // Each case clears the store first, so only its one key exists and every other key falls back
    // to its default.
    for (const Case &tc : cases) {
        const QString key = QLatin1String(tc.key);
        // clear() removes every key in the store, including the group written by the previous
        // case.
        QSettings().clear();
        store(key, tc.storedValue);
        Settings settings;
        settings.restore();
        // A rejected value gives the default, not a clamped one. For example, quality 150 yields
        // 80 even though setQuality(150) stores 100; "55.5" and 1<<40 also yield 80; keepGPS 2
        // yields false; "TRUE" is accepted for overwriteExisting, but "on" is not.
        EXPECT_EQ(tc.read(settings), tc.expected) << tc.key << " = " << tc.storedValue.toString().toStdString();
        // After restore() the store holds the value actually used, so an invalid entry is replaced
        // by the default in the file.
        EXPECT_EQ(stored(key).toString(), tc.expected) << tc.key << " rewritten";
    }
}

// While resizing is off, the effective mode is Original, but the stored mode is kept as the
// selected mode and saved back unchanged.
TEST_F(SettingsTest, RestoreKeepsSelectedModeWhileResizingIsOff)
{
    const struct
    {
        bool enabled;
        int storedMode;
        ResizeSettings::Mode mode;
        ResizeSettings::Mode selected;
        QString description;
    } cases[] = {
        {false, 4, ResizeSettings::Original, ResizeSettings::LongSide, "Keep Original size"},
        {true, 4, ResizeSettings::LongSide, ResizeSettings::LongSide, "600px by Long Side"},
        {true, 0, ResizeSettings::Width, ResizeSettings::Width, "600px by Width"},
        {false, 0, ResizeSettings::Original, ResizeSettings::Width, "Keep Original size"},
        {true, 5, ResizeSettings::Percent, ResizeSettings::Percent, "25% of original"},
        {true, 3, ResizeSettings::ShortSide, ResizeSettings::ShortSide, "300px by Short Side"},
        {true, 2, ResizeSettings::Height, ResizeSettings::Height, "300px by Height"},
    };
    // resizeSize5 is stored as 25 in every case, so the Percent description reads "25% of
    // original" rather than using the default 50.
    for (const auto &tc : cases) {
        QSettings().clear();
        store(QStringLiteral("resizeEnabled"), tc.enabled);
        store(QStringLiteral("resizeMode"), tc.storedMode);
        store(QStringLiteral("resizeSize5"), 25);
        Settings settings;
        settings.restore();
        EXPECT_EQ(settings.resize()->enabled(), tc.enabled);
        // When disabled, mode() is Original regardless of the stored mode. For example, stored 4
        // with enabled false gives Original, while selectedMode() stays LongSide.
        EXPECT_EQ(settings.resize()->mode(), tc.mode) << tc.storedMode;
        EXPECT_EQ(settings.resize()->selectedMode(), tc.selected) << tc.storedMode;
        EXPECT_EQ(settings.resize()->description(), tc.description);
        EXPECT_EQ(stored(QStringLiteral("resizeEnabled")).toBool(), tc.enabled);
        // The store keeps the selected mode, not Original, so switching resizing off and back on
        // loses no choice.
        EXPECT_EQ(stored(QStringLiteral("resizeMode")).toInt(), int(tc.selected));
    }
}

// Once restore() has run, each setter call writes its key at once, with no separate save step.
TEST_F(SettingsTest, EveryChangeAfterRestoreIsSavedAtOnce)
{
    Settings settings;
    settings.restore();
    settings.compression()->setQuality(37);
    EXPECT_EQ(stored(QStringLiteral("quality")).toInt(), 37);
    // Choosing a real mode also switches resizing on, which is why resizeEnabled reads true
    // afterwards.
    settings.resize()->setMode(ResizeSettings::Height);
    EXPECT_TRUE(stored(QStringLiteral("resizeEnabled")).toBool());
    // Height is stored as 2, the same number the restore cases use for Height.
    EXPECT_EQ(stored(QStringLiteral("resizeMode")).toInt(), 2);
    settings.resize()->setSizeForMode(ResizeSettings::Percent, 70);
    EXPECT_EQ(stored(QStringLiteral("resizeSize5")).toInt(), 70);
    settings.output()->setRootFolder(QStringLiteral("/r//s"));
    // The root folder is cleaned before it is stored: "/r//s" becomes "/r/s".
    EXPECT_EQ(stored(QStringLiteral("rootFolder")).toString(), QStringLiteral("/r/s"));

    // A second start sees the saved values.
    Settings again;
    // A new Settings object reads the same file, showing the values were written rather than only
    // kept in memory.
    again.restore();
    EXPECT_EQ(again.compression()->quality(), 37);
    EXPECT_EQ(again.resize()->mode(), ResizeSettings::Height);
    EXPECT_EQ(again.resize()->sizeForMode(ResizeSettings::Percent), 70);
    EXPECT_EQ(again.output()->rootFolder(), QStringLiteral("/r/s"));
}

// Each step sets a value and says what must be stored afterwards and whether a signal came.
TEST(CompressionSettingsTest, SettersClampAndNotifyOnlyOnRealChange)
{
    // One setter call: the value passed, the value expected to be read back, and whether exactly
    // one signal is expected.
    struct Step
    {
        qlonglong input;
        qlonglong stored;
        bool notifies;
    };
    struct Case
    {
        const char *name;
        // The setter and getter take qlonglong, so one table covers int, enum, bool and 64-bit
        // setters. The lambdas cast down for each.
        std::function<void(CompressionSettings &, qlonglong)> set;
        std::function<qlonglong(const CompressionSettings &)> get;
        // A member-function pointer to the change signal, handed to QSignalSpy.
        void (CompressionSettings::*signal)();
        std::vector<Step> steps;
    };
    using CS = CompressionSettings;
    // Steps run in order from the defaults. For quality (default 80): setting 80 gives no signal;
    // 0 clamps to 1 and signals; -5 clamps to 1 again with no signal; 150 clamps to 100.
    // targetPercent is limited to 1–99, optimizationLevel to 0–3, and targetFileSize to at least
    // 1, with 1<<33 kept intact.
    const Case cases[] = {
        {"quality", [](CS &c, qlonglong v) { c.setQuality(int(v)); }, [](const CS &c) { return c.quality(); },
         &CS::qualityChanged, {{80, 80, false}, {0, 1, true}, {-5, 1, false}, {150, 100, true}, {100, 100, false}, {55, 55, true}}},
        {"targetPercent", [](CS &c, qlonglong v) { c.setTargetPercent(int(v)); }, [](const CS &c) { return c.targetPercent(); },
         &CS::targetPercentChanged, {{100, 99, true}, {120, 99, false}, {0, 1, true}, {1, 1, false}}},
        {"optimizationLevel", [](CS &c, qlonglong v) { c.setOptimizationLevel(int(v)); },
         [](const CS &c) { return c.optimizationLevel(); }, &CS::optimizationLevelChanged,
         {{7, 3, true}, {3, 3, false}, {-1, 0, true}, {1, 1, true}}},
        {"targetFileSize", [](CS &c, qlonglong v) { c.setTargetFileSize(v); }, [](const CS &c) { return c.targetFileSize(); },
         &CS::targetFileSizeChanged, {{0, 1, true}, {-100, 1, false}, {qlonglong(1) << 33, qlonglong(1) << 33, true}}},
        {"targetSizeUnit", [](CS &c, qlonglong v) { c.setTargetSizeUnit(int(v)); }, [](const CS &c) { return c.targetSizeUnit(); },
         &CS::targetSizeUnitChanged, {{1, 1, false}, {2, 2, true}, {2, 2, false}}},
        {"outputFormat", [](CS &c, qlonglong v) { c.setOutputFormat(CS::OutputFormat(v)); },
         [](const CS &c) { return c.outputFormat(); }, &CS::outputFormatChanged, {{0, 0, false}, {5, 5, true}, {5, 5, false}}},
        {"compressionMode", [](CS &c, qlonglong v) { c.setCompressionMode(CS::CompressionMode(v)); },
         [](const CS &c) { return c.compressionMode(); }, &CS::compressionModeChanged, {{4, 4, false}, {2, 2, true}}},
        {"keepGPS", [](CS &c, qlonglong v) { c.setKeepGPS(v); }, [](const CS &c) { return c.keepGPS(); },
         &CS::keepGPSChanged, {{0, 0, false}, {1, 1, true}, {1, 1, false}}},
        {"keepMetadata", [](CS &c, qlonglong v) { c.setKeepMetadata(v); }, [](const CS &c) { return c.keepMetadata(); },
         &CS::keepMetadataChanged, {{1, 1, false}, {0, 0, true}}},
        {"stripColorProfiles", [](CS &c, qlonglong v) { c.setStripColorProfiles(v); },
         [](const CS &c) { return c.stripColorProfiles(); }, &CS::stripColorProfilesChanged, {{0, 0, false}, {1, 1, true}}},
    };
    for (const Case &tc : cases) {
        // A fresh object per case, so each case's first step starts from the defaults.
        CompressionSettings settings;
        QSignalSpy spy(&settings, tc.signal);
        for (const Step &step : tc.steps) {
            // The spy is cleared before every step, so its count covers only that one setter call.
            spy.clear();
            tc.set(settings, step.input);
            EXPECT_EQ(tc.get(settings), step.stored) << tc.name << " <- " << step.input;
            EXPECT_EQ(spy.count(), step.notifies ? 1 : 0) << tc.name << " <- " << step.input;
        }
    }
}

// Records every resize signal as text, in the order of emission.
struct ResizeRecorder
{
    // Logs each resize signal as text. A bool argument prints as 1 or 0, and a mode as its integer
    // value.
    explicit ResizeRecorder(ResizeSettings &r)
    {
        QObject::connect(&r, &ResizeSettings::enabledChanged, [this](bool e) { log << QStringLiteral("enabled:%1").arg(e); });
        QObject::connect(&r, &ResizeSettings::modeChanged, [this](ResizeSettings::Mode m) { log << QStringLiteral("mode:%1").arg(m); });
        QObject::connect(&r, &ResizeSettings::sizeChanged,
                         [this](ResizeSettings::Mode m, int s) { log << QStringLiteral("size:%1:%2").arg(m).arg(s); });
        QObject::connect(&r, &ResizeSettings::descriptionChanged, [this](const QString &d) { log << QStringLiteral("text:") + d; });
    }
    // Returns the log and leaves it empty, so each step is compared only against the signals it
    // caused.
    QStringList take() { return std::exchange(log, {}); }
    QStringList log;
};

// Each step lists the exact signals expected, in order. A mode change emits enabled, then mode,
// then text, and a call that changes nothing emits none.
TEST(ResizeSettingsTest, SignalsComeOnceInOrder)
{
    ResizeSettings r;
    // Defaults: resizing is off, the selected mode is Width, and Original has no size of its own
    // (-1).
    EXPECT_EQ(r.mode(), ResizeSettings::Original);
    EXPECT_EQ(r.selectedMode(), ResizeSettings::Width);
    EXPECT_EQ(r.sizeForMode(ResizeSettings::Original), -1);
    // The recorder is connected after the default checks, so its log starts empty.
    ResizeRecorder rec(r);

    // Edge cases in the steps below: a mode outside the enumeration is ignored without signals.
    // Size 0 is accepted by the setter, unlike restore(). Changing the size of an inactive mode,
    // or while off, emits only the size signal and no new text.
    const struct
    {
        const char *what;
        std::function<void()> act;
        QStringList expected;
    } steps[] = {
        {"enable while on is a no-op", [&] { r.setEnabled(false); }, {}},
        {"Percent while off", [&] { r.setMode(ResizeSettings::Percent); },
         {"enabled:1", "mode:5", "text:50% of original"}},
        {"same mode again", [&] { r.setMode(ResizeSettings::Percent); }, {}},
        {"Original while on", [&] { r.setMode(ResizeSettings::Original); },
         {"enabled:0", "mode:0", "text:Keep Original size"}},
        {"Original again", [&] { r.setMode(ResizeSettings::Original); }, {}},
        {"enable brings back Percent", [&] { r.setEnabled(true); }, {"enabled:1", "mode:5", "text:50% of original"}},
        {"Height while on", [&] { r.setMode(ResizeSettings::Height); }, {"mode:2", "text:300px by Height"}},
        {"Width size while Height", [&] { r.setSizeForMode(ResizeSettings::Width, 1200); }, {"size:1:1200"}},
        {"same size", [&] { r.setSizeForMode(ResizeSettings::Width, 1200); }, {}},
        {"Height size", [&] { r.setSizeForMode(ResizeSettings::Height, 1); }, {"size:2:1", "text:1px by Height"}},
        {"size 0 is stored", [&] { r.setSizeForMode(ResizeSettings::Height, 0); }, {"size:2:0", "text:0px by Height"}},
        {"mode outside the enumeration", [&] { r.setMode(ResizeSettings::Mode(9)); }, {}},
        {"disable", [&] { r.setEnabled(false); }, {"enabled:0", "mode:0", "text:Keep Original size"}},
        {"size while off changes no text", [&] { r.setSizeForMode(ResizeSettings::Height, 640); }, {"size:2:640"}},
        {"Width while off", [&] { r.setMode(ResizeSettings::Width); }, {"enabled:1", "mode:1", "text:1200px by Width"}},
    };
    // Steps share one object, so each expectation depends on the state the earlier steps left
    // behind.
    for (const auto &step : steps) {
        step.act();
        EXPECT_EQ(rec.take(), step.expected) << step.what;
    }
}

// Paths are normalised before comparison, so inputs that clean to the stored path emit no signal.
TEST(OutputSettingsTest, PathsAreStoredAsTheirRulesSay)
{
    OutputSettings o;
    QSignalSpy dir(&o, &OutputSettings::dirPathChanged);
    QSignalSpy root(&o, &OutputSettings::rootFolderChanged);

    // Redundant separators and ".." are removed ("a//b/../c" becomes "a/c"), and a relative path
    // stays relative.
    o.setRootFolder(QStringLiteral("a//b/../c"));
    EXPECT_EQ(o.rootFolder(), QStringLiteral("a/c"));
    o.setRootFolder(QStringLiteral("a/c"));
    o.setRootFolder(QStringLiteral("a/./c/"));
    // "a/c" and "a/./c/" both clean to the stored "a/c", so only the first call signalled.
    EXPECT_EQ(root.count(), 1);
    // nativeRootFolder() gives the same path with the platform's separators.
    EXPECT_EQ(o.nativeRootFolder(), QDir::toNativeSeparators(QStringLiteral("a/c")));

    // A native-separator path is stored in '/' form, as the next check shows.
    o.setNativeDirPath(QDir::toNativeSeparators(QStringLiteral("/srv/photos/out")));
    EXPECT_EQ(o.dirPath(), QStringLiteral("/srv/photos/out"));
    EXPECT_EQ(o.dirName(), QStringLiteral("out"));
    o.setDirPath(QStringLiteral("/srv/photos/out"));
    // Setting the same path again emits nothing, so the count stays at one.
    EXPECT_EQ(dir.count(), 1);

    QSignalSpy flags(&o, &OutputSettings::overwriteExistingChanged);
    // The flag starts false, so only the first switch to true signals; the count is one.
    o.setOverwriteExisting(false);
    o.setOverwriteExisting(true);
    o.setOverwriteExisting(true);
    EXPECT_EQ(flags.count(), 1);
}

} // namespace
