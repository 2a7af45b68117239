/*
 * Holds the settings of one compression run as Qt properties, each with a getter, a setter slot
 * and a change signal without arguments, so property bindings and connected objects can read,
 * write and follow them. Setters apply the range noted beside each property before storing. The
 * member initialisers give the values a new object starts with. The enums carry explicit numbers
 * and are registered with Q_ENUM, so their names reach the meta-object system.
 */
#pragma once

#include <QObject>

// Format, mode, quality, targets, metadata policy and optimisation of a compression run.
// Main thread only; workers read a SettingsSnapshot instead.
class CompressionSettings : public QObject
{
    Q_OBJECT

public:
    // setOutputFormat stores any value without a range rule; a new object starts at SameAsSource.
    enum OutputFormat { SameAsSource = 0, JPEG = 1, PNG = 2, WebP = 3, HEIC = 4, AVIF = 5 };
    Q_ENUM(OutputFormat)

    enum CompressionMode { Auto = 0, Lossless = 1, TargetSize = 2, TargetPercent = 3, SmartLossy = 4 };
    Q_ENUM(CompressionMode)

    // Display unit of the target size only; the size itself is always held in bytes.
    enum TargetSizeUnit { Bytes = 0, Kilobytes = 1, Megabytes = 2 };
    // Registered as an enum although the targetSizeUnit property holds a plain int, so code
    // converts between the two itself.
    Q_ENUM(TargetSizeUnit)

    explicit CompressionSettings(QObject *parent = nullptr);

    Q_PROPERTY(OutputFormat outputFormat READ outputFormat WRITE setOutputFormat NOTIFY outputFormatChanged)
    OutputFormat outputFormat() const { return m_outputFormat; }

    Q_PROPERTY(CompressionMode compressionMode READ compressionMode WRITE setCompressionMode NOTIFY compressionModeChanged)
    CompressionMode compressionMode() const { return m_compressionMode; }

    // 1..100
    Q_PROPERTY(int quality READ quality WRITE setQuality NOTIFY qualityChanged)
    int quality() const { return m_quality; }

    // Bytes, at least 1.
    Q_PROPERTY(qlonglong targetFileSize READ targetFileSize WRITE setTargetFileSize NOTIFY targetFileSizeChanged)
    qlonglong targetFileSize() const { return m_targetFileSize; }

    // A TargetSizeUnit value.
    Q_PROPERTY(int targetSizeUnit READ targetSizeUnit WRITE setTargetSizeUnit NOTIFY targetSizeUnitChanged)
    int targetSizeUnit() const { return m_targetSizeUnit; }

    // 1..99
    Q_PROPERTY(int targetPercent READ targetPercent WRITE setTargetPercent NOTIFY targetPercentChanged)
    int targetPercent() const { return m_targetPercent; }

    // Each keep flag and stripColorProfiles has its own setter that touches only its own member;
    // setting keepMetadata leaves the four detailed flags as they are.
    Q_PROPERTY(bool keepMetadata READ keepMetadata WRITE setKeepMetadata NOTIFY keepMetadataChanged)
    bool keepMetadata() const { return m_keepMetadata; }

    Q_PROPERTY(bool keepDateTime READ keepDateTime WRITE setKeepDateTime NOTIFY keepDateTimeChanged)
    bool keepDateTime() const { return m_keepDateTime; }

    Q_PROPERTY(bool keepCamera READ keepCamera WRITE setKeepCamera NOTIFY keepCameraChanged)
    bool keepCamera() const { return m_keepCamera; }

    Q_PROPERTY(bool keepGPS READ keepGPS WRITE setKeepGPS NOTIFY keepGPSChanged)
    bool keepGPS() const { return m_keepGPS; }

    Q_PROPERTY(bool keepCopyright READ keepCopyright WRITE setKeepCopyright NOTIFY keepCopyrightChanged)
    bool keepCopyright() const { return m_keepCopyright; }

    // 0..3
    Q_PROPERTY(int optimizationLevel READ optimizationLevel WRITE setOptimizationLevel NOTIFY optimizationLevelChanged)
    int optimizationLevel() const { return m_optimizationLevel; }

    Q_PROPERTY(bool stripColorProfiles READ stripColorProfiles WRITE setStripColorProfiles NOTIFY stripColorProfilesChanged)
    bool stripColorProfiles() const { return m_stripColorProfiles; }

public slots:
    // Each setter stores a value only when it differs after its rule, then notifies.
    void setOutputFormat(OutputFormat format);
    void setCompressionMode(CompressionMode mode);
    void setQuality(int quality);
    void setTargetFileSize(qlonglong bytes);
    // Takes a plain int and does not check it against TargetSizeUnit, so 7 is stored as is.
    void setTargetSizeUnit(int unit);
    void setTargetPercent(int percent);
    void setKeepMetadata(bool keep);
    void setKeepDateTime(bool keep);
    void setKeepCamera(bool keep);
    void setKeepGPS(bool keep);
    void setKeepCopyright(bool keep);
    void setOptimizationLevel(int level);
    void setStripColorProfiles(bool strip);

signals:
    // The signals carry no value; a listener reads the getter, which already holds the clamped
    // value.
    void outputFormatChanged();
    void compressionModeChanged();
    void qualityChanged();
    void targetFileSizeChanged();
    void targetSizeUnitChanged();
    void targetPercentChanged();
    void keepMetadataChanged();
    void keepDateTimeChanged();
    void keepCameraChanged();
    void keepGPSChanged();
    void keepCopyrightChanged();
    void optimizationLevelChanged();
    void stripColorProfilesChanged();

private:
    OutputFormat m_outputFormat = SameAsSource;
    // A new object starts in SmartLossy mode.
    CompressionMode m_compressionMode = SmartLossy;
    int m_quality = 80;
    // 204800 bytes is 200 × 1024, which the default Kilobytes display unit below shows as 200.
    qlonglong m_targetFileSize = 204800;
    int m_targetSizeUnit = Kilobytes;
    // 50 lies within the 1..99 range the setter enforces.
    int m_targetPercent = 50;
    bool m_keepMetadata = true;
    bool m_keepDateTime = true;
    bool m_keepCamera = true;
    // keepGPS is the only keep flag that starts false.
    bool m_keepGPS = false;
    bool m_keepCopyright = true;
    // 1 lies within the 0..3 range the setter enforces.
    int m_optimizationLevel = 1;
    bool m_stripColorProfiles = false;
};
