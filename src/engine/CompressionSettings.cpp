/*
 * Implements the setters of CompressionSettings. Each setter runs the incoming value through its
 * rule and hands the result, with its member and change signal, to setIfChanged. Quality, target
 * size, target percent and optimisation level are clamped to a range first, so equality is judged
 * on the clamped value.
 */
#include "engine/CompressionSettings.h"

#include "engine/SetIfChanged.h"

#include <algorithm>

CompressionSettings::CompressionSettings(QObject *parent)
    : QObject(parent)
{
}

void CompressionSettings::setOutputFormat(OutputFormat format)
{
    setIfChanged(this, m_outputFormat, format, &CompressionSettings::outputFormatChanged);
}

void CompressionSettings::setCompressionMode(CompressionMode mode)
{
    setIfChanged(this, m_compressionMode, mode, &CompressionSettings::compressionModeChanged);
}

void CompressionSettings::setQuality(int quality)
{
    // Clamped to 1..100: 0 becomes 1 and 150 becomes 100, so asking for 150 while quality is
    // already 100 emits nothing.
    setIfChanged(this, m_quality, std::clamp(quality, 1, 100), &CompressionSettings::qualityChanged);
}

void CompressionSettings::setTargetFileSize(qlonglong bytes)
{
    // Only a floor of one byte applies: 0 or -5 become 1, and large sizes pass unchanged.
    setIfChanged(this, m_targetFileSize, std::max<qlonglong>(bytes, 1), &CompressionSettings::targetFileSizeChanged);
}

void CompressionSettings::setTargetSizeUnit(int unit)
{
    // No range rule applies here: any int is stored.
    setIfChanged(this, m_targetSizeUnit, unit, &CompressionSettings::targetSizeUnitChanged);
}

void CompressionSettings::setTargetPercent(int percent)
{
    // Clamped to 1..99, so 0 becomes 1 and 100 becomes 99.
    setIfChanged(this, m_targetPercent, std::clamp(percent, 1, 99), &CompressionSettings::targetPercentChanged);
}

void CompressionSettings::setKeepMetadata(bool keep)
{
    setIfChanged(this, m_keepMetadata, keep, &CompressionSettings::keepMetadataChanged);
}

void CompressionSettings::setKeepDateTime(bool keep)
{
    setIfChanged(this, m_keepDateTime, keep, &CompressionSettings::keepDateTimeChanged);
}

void CompressionSettings::setKeepCamera(bool keep)
{
    setIfChanged(this, m_keepCamera, keep, &CompressionSettings::keepCameraChanged);
}

void CompressionSettings::setKeepGPS(bool keep)
{
    setIfChanged(this, m_keepGPS, keep, &CompressionSettings::keepGPSChanged);
}

void CompressionSettings::setKeepCopyright(bool keep)
{
    setIfChanged(this, m_keepCopyright, keep, &CompressionSettings::keepCopyrightChanged);
}

void CompressionSettings::setOptimizationLevel(int level)
{
    // Clamped to 0..3: -1 gives 0 and 9 gives 3.
    setIfChanged(this, m_optimizationLevel, std::clamp(level, 0, 3), &CompressionSettings::optimizationLevelChanged);
}

void CompressionSettings::setStripColorProfiles(bool strip)
{
    setIfChanged(this, m_stripColorProfiles, strip, &CompressionSettings::stripColorProfilesChanged);
}
