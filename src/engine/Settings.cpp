/*
 * Loads the user's compression, resize and output settings from the "UserSettings" group of
 * QSettings into three child setting objects, and saves them back whenever one of them changes.
 * restore reads each key through range-checked readers that fall back to the object's current
 * value, then wires every change signal to persist and writes once. persist rewrites every key on
 * each call, not just the one that changed. restore must run before the signals are connected, so
 * the setters it calls do not each trigger a save.
 */
#include "engine/Settings.h"

#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include <QSettings>

#include <climits>

namespace {

// Every key lives under this group; restore and persist both wrap all their access in
// beginGroup/endGroup on it.
const QString kGroup = QStringLiteral("UserSettings");

// One key per resize mode, for example mode 2 gives "resizeSize2", so each mode keeps its own
// size; restore and persist build keys the same way.
QString sizeKey(int mode)
{
    return QStringLiteral("resizeSize%1").arg(mode);
}

} // namespace

// The three children are parented to this object, so Qt deletes them along with it.
Settings::Settings(QObject *parent)
    : QObject(parent)
    , m_resize(new ResizeSettings(this))
    , m_output(new OutputSettings(this))
    , m_compression(new CompressionSettings(this))
{
}

void Settings::restore()
{
    QSettings store;
    store.beginGroup(kGroup);
    // A key that is absent, is no number or flag, or lies outside its range keeps the current
    // (default) value: a damaged or foreign store never pushes a setting to one of its edges.
    auto readInt = [&](const QString &key, qlonglong current, qlonglong lo, qlonglong hi) {
        // toLongLong leaves ok false for an absent key or non-numeric text, so those fall through
        // to current.
        bool ok = false;
        const qlonglong v = store.value(key).toLongLong(&ok);
        // Example: a stored quality of 150 against the range 1..100 returns the current quality
        // unchanged.
        return ok && v >= lo && v <= hi ? v : current;
    };
    auto readBool = [&](const QString &key, bool current) {
        const QVariant v = store.value(key);
        // A native bool is used as is; other stores may hand back strings, which are matched
        // below.
        if (v.typeId() == QMetaType::Bool)
            return v.toBool();
        // Example: " True " becomes "true" and reads as true, while "yes" matches nothing and
        // keeps current.
        const QString text = v.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0"))
            return false;
        return current;
    };

    CompressionSettings *c = m_compression;
    // Enums are range-checked as plain integers before the cast, so an out-of-range number never
    // becomes an invalid enum value.
    c->setOutputFormat(CompressionSettings::OutputFormat(readInt(QStringLiteral("outputFormat"), c->outputFormat(), 0, 5)));
    c->setCompressionMode(
        CompressionSettings::CompressionMode(readInt(QStringLiteral("compressionMode"), c->compressionMode(), 0, 4)));
    c->setQuality(int(readInt(QStringLiteral("quality"), c->quality(), 1, 100)));
    // Only the lower bound matters here: zero or negative sizes are rejected, and any positive
    // qlonglong is accepted.
    c->setTargetFileSize(readInt(QStringLiteral("targetFileSize"), c->targetFileSize(), 1, LLONG_MAX));
    c->setTargetSizeUnit(int(readInt(QStringLiteral("targetSizeUnit"), c->targetSizeUnit(), 0, 2)));
    c->setTargetPercent(int(readInt(QStringLiteral("targetPercent"), c->targetPercent(), 1, 99)));
    c->setKeepMetadata(readBool(QStringLiteral("keepMetadata"), c->keepMetadata()));
    c->setKeepDateTime(readBool(QStringLiteral("keepDateTime"), c->keepDateTime()));
    c->setKeepCamera(readBool(QStringLiteral("keepCamera"), c->keepCamera()));
    c->setKeepGPS(readBool(QStringLiteral("keepGPS"), c->keepGPS()));
    c->setKeepCopyright(readBool(QStringLiteral("keepCopyright"), c->keepCopyright()));
    c->setOptimizationLevel(int(readInt(QStringLiteral("optimizationLevel"), c->optimizationLevel(), 0, 3)));
    c->setStripColorProfiles(readBool(QStringLiteral("stripColorProfiles"), c->stripColorProfiles()));

    ResizeSettings *r = m_resize;
    const bool resizeEnabled = readBool(QStringLiteral("resizeEnabled"), r->enabled());
    // The loop assumes the modes from Width to Percent are contiguous integers.
    for (int m = ResizeSettings::Width; m <= ResizeSettings::Percent; ++m) {
        const auto mode = ResizeSettings::Mode(m);
        // Sizes are restored before the mode is selected, so selecting the mode sees its stored
        // size.
        r->setSizeForMode(mode, int(readInt(sizeKey(m), r->sizeForMode(mode), 1, INT_MAX)));
    }
    // Selecting the mode switches resizing on; the stored flag then switches it off again.
    r->setMode(ResizeSettings::Mode(readInt(QStringLiteral("resizeMode"), r->selectedMode(), 1, 5)));
    r->setEnabled(resizeEnabled);

    OutputSettings *o = m_output;
    // A stored empty path is skipped, so it never clears the current output folder; an absent key
    // yields the current path.
    const QString dir = store.value(QStringLiteral("outputDir"), o->dirPath()).toString();
    if (!dir.isEmpty())
        o->setDirPath(dir);
    o->setConvertToSourceFolder(readBool(QStringLiteral("convertToSourceFolder"), o->convertToSourceFolder()));
    o->setOverwriteExisting(readBool(QStringLiteral("overwriteExisting"), o->overwriteExisting()));
    o->setKeepFolderStructure(readBool(QStringLiteral("keepFolderStructure"), o->keepFolderStructure()));
    // Unlike outputDir, there is no empty check here, so a stored empty root folder replaces the
    // current one.
    o->setRootFolder(store.value(QStringLiteral("rootFolder"), o->rootFolder()).toString());

    store.endGroup();
    // Connecting only after loading keeps the setters above from each writing the store.
    connectAutoSave();
    // Writes the loaded values back at once, so any missing, malformed or out-of-range entries are
    // replaced by the values actually in use.
    persist();
}

void Settings::connectAutoSave()
{
    // UniqueConnection keeps a second restore call from connecting each signal again and saving
    // twice per change.
    const auto save = Qt::UniqueConnection;
    CompressionSettings *c = m_compression;
    connect(c, &CompressionSettings::outputFormatChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::compressionModeChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::qualityChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::targetFileSizeChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::targetSizeUnitChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::targetPercentChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::keepMetadataChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::keepDateTimeChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::keepCameraChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::keepGPSChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::keepCopyrightChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::optimizationLevelChanged, this, &Settings::persist, save);
    connect(c, &CompressionSettings::stripColorProfilesChanged, this, &Settings::persist, save);

    connect(m_resize, &ResizeSettings::enabledChanged, this, &Settings::persist, save);
    connect(m_resize, &ResizeSettings::modeChanged, this, &Settings::persist, save);
    connect(m_resize, &ResizeSettings::sizeChanged, this, &Settings::persist, save);

    connect(m_output, &OutputSettings::dirPathChanged, this, &Settings::persist, save);
    connect(m_output, &OutputSettings::convertToSourceFolderChanged, this, &Settings::persist, save);
    connect(m_output, &OutputSettings::overwriteExistingChanged, this, &Settings::persist, save);
    connect(m_output, &OutputSettings::keepFolderStructureChanged, this, &Settings::persist, save);
    connect(m_output, &OutputSettings::rootFolderChanged, this, &Settings::persist, save);
}

void Settings::persist() const
{
    // A fresh QSettings on each call writes every key to the same store that restore reads.
    QSettings store;
    store.beginGroup(kGroup);
    const CompressionSettings *c = m_compression;
    // Enums are stored as ints, the form readInt parses and range-checks on restore.
    store.setValue(QStringLiteral("outputFormat"), int(c->outputFormat()));
    store.setValue(QStringLiteral("compressionMode"), int(c->compressionMode()));
    store.setValue(QStringLiteral("quality"), c->quality());
    store.setValue(QStringLiteral("targetFileSize"), c->targetFileSize());
    store.setValue(QStringLiteral("targetSizeUnit"), c->targetSizeUnit());
    store.setValue(QStringLiteral("targetPercent"), c->targetPercent());
    store.setValue(QStringLiteral("keepMetadata"), c->keepMetadata());
    store.setValue(QStringLiteral("keepDateTime"), c->keepDateTime());
    store.setValue(QStringLiteral("keepCamera"), c->keepCamera());
    store.setValue(QStringLiteral("keepGPS"), c->keepGPS());
    store.setValue(QStringLiteral("keepCopyright"), c->keepCopyright());
    store.setValue(QStringLiteral("optimizationLevel"), c->optimizationLevel());
    store.setValue(QStringLiteral("stripColorProfiles"), c->stripColorProfiles());

    store.setValue(QStringLiteral("resizeEnabled"), m_resize->enabled());
    // The selected mode is stored even while resizing is off, so restore can select it again and
    // then reapply the stored enabled flag.
    store.setValue(QStringLiteral("resizeMode"), int(m_resize->selectedMode()));
    for (int m = ResizeSettings::Width; m <= ResizeSettings::Percent; ++m)
        store.setValue(sizeKey(m), m_resize->sizeForMode(ResizeSettings::Mode(m)));

    store.setValue(QStringLiteral("outputDir"), m_output->dirPath());
    store.setValue(QStringLiteral("convertToSourceFolder"), m_output->convertToSourceFolder());
    store.setValue(QStringLiteral("overwriteExisting"), m_output->overwriteExisting());
    store.setValue(QStringLiteral("keepFolderStructure"), m_output->keepFolderStructure());
    store.setValue(QStringLiteral("rootFolder"), m_output->rootFolder());
    store.endGroup();
}
