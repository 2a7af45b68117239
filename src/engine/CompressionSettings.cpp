#include "engine/CompressionSettings.h"

#include <algorithm>

namespace {

// Stores value into field and emits the notifier when it changed.
template<typename T>
void update(CompressionSettings *owner, T &field, T value, void (CompressionSettings::*changed)())
{
    if (field == value)
        return;
    field = value;
    emit (owner->*changed)();
}

} // namespace

CompressionSettings::CompressionSettings(QObject *parent)
    : QObject(parent)
{
}

void CompressionSettings::setOutputFormat(OutputFormat format)
{
    update(this, m_outputFormat, format, &CompressionSettings::outputFormatChanged);
}

void CompressionSettings::setCompressionMode(CompressionMode mode)
{
    update(this, m_compressionMode, mode, &CompressionSettings::compressionModeChanged);
}

void CompressionSettings::setQuality(int quality)
{
    update(this, m_quality, std::clamp(quality, 1, 100), &CompressionSettings::qualityChanged);
}

void CompressionSettings::setTargetFileSize(qlonglong bytes)
{
    update(this, m_targetFileSize, std::max<qlonglong>(bytes, 1), &CompressionSettings::targetFileSizeChanged);
}

void CompressionSettings::setTargetSizeUnit(int unit)
{
    update(this, m_targetSizeUnit, unit, &CompressionSettings::targetSizeUnitChanged);
}

void CompressionSettings::setTargetPercent(int percent)
{
    update(this, m_targetPercent, std::clamp(percent, 1, 99), &CompressionSettings::targetPercentChanged);
}

void CompressionSettings::setKeepMetadata(bool keep)
{
    update(this, m_keepMetadata, keep, &CompressionSettings::keepMetadataChanged);
}

void CompressionSettings::setKeepDateTime(bool keep)
{
    update(this, m_keepDateTime, keep, &CompressionSettings::keepDateTimeChanged);
}

void CompressionSettings::setKeepCamera(bool keep)
{
    update(this, m_keepCamera, keep, &CompressionSettings::keepCameraChanged);
}

void CompressionSettings::setKeepGPS(bool keep)
{
    update(this, m_keepGPS, keep, &CompressionSettings::keepGPSChanged);
}

void CompressionSettings::setKeepCopyright(bool keep)
{
    update(this, m_keepCopyright, keep, &CompressionSettings::keepCopyrightChanged);
}

void CompressionSettings::setOptimizationLevel(int level)
{
    update(this, m_optimizationLevel, std::clamp(level, 0, 3), &CompressionSettings::optimizationLevelChanged);
}

void CompressionSettings::setStripColorProfiles(bool strip)
{
    update(this, m_stripColorProfiles, strip, &CompressionSettings::stripColorProfilesChanged);
}
