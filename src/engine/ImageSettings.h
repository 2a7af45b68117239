#pragma once

#include "codecs/ImageCodecs.h"
#include "engine/FileStamp.h"

#include <QObject>
#include <QString>
#include <QUrl>

// One queued image: its source, the state and result of its compression and the facts read
// from the file. Owned by ImagesModel. Main thread only: the engine and the information
// loader reach it through queued calls.
class ImageSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUrl source READ source CONSTANT)
    Q_PROPERTY(qint64 originalSize READ originalSize NOTIFY originalSizeChanged)
    Q_PROPERTY(qint64 compressedSize READ compressedSize NOTIFY compressedSizeChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString outputPath READ outputPath NOTIFY outputPathChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QVariantMap cachedImageInfo READ cachedImageInfo NOTIFY imageInfoChanged)
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(double savingsPercent READ savingsPercent NOTIFY compressedSizeChanged)
    Q_PROPERTY(qint64 targetSize READ targetSize NOTIFY compressedSizeChanged)
    Q_PROPERTY(bool targetMissed READ targetMissed NOTIFY compressedSizeChanged)
    Q_PROPERTY(QString imageInfoSummary READ imageInfoSummary NOTIFY imageInfoChanged)
    Q_PROPERTY(bool hasDateMetadata READ hasDateMetadata NOTIFY imageInfoChanged)
    Q_PROPERTY(bool hasCameraMetadata READ hasCameraMetadata NOTIFY imageInfoChanged)
    Q_PROPERTY(bool hasGpsMetadata READ hasGpsMetadata NOTIFY imageInfoChanged)
    Q_PROPERTY(bool hasCopyrightMetadata READ hasCopyrightMetadata NOTIFY imageInfoChanged)
    Q_PROPERTY(QString metadataSummary READ metadataSummary NOTIFY imageInfoChanged)
    Q_PROPERTY(qint64 estimatedSize READ estimatedSize NOTIFY estimatedSizeChanged)
    Q_PROPERTY(qint64 estimateTargetSize READ estimateTargetSize NOTIFY estimatedSizeChanged)
    Q_PROPERTY(bool estimateMissesTarget READ estimateMissesTarget NOTIFY estimatedSizeChanged)
    Q_PROPERTY(QString expectedError READ expectedError NOTIFY estimatedSizeChanged)

public:
    enum Status { Ready = 0, Pending = 1, Compressing = 2, Done = 3, Error = 4 };
    Q_ENUM(Status)

    // Reads the size of the local file; 0 when the URL is not local or the file is unreadable.
    explicit ImageSettings(const QUrl &source, QObject *parent = nullptr);

    QUrl source() const { return m_source; }
    qint64 originalSize() const { return m_originalSize; }
    qint64 compressedSize() const { return m_compressedSize; }
    // The file size the result aimed at in a target mode; 0 when it aimed at none.
    qint64 targetSize() const { return m_targetSize; }
    // A result was written above the size it aimed at.
    bool targetMissed() const { return m_targetSize > 0 && m_compressedSize > m_targetSize; }
    Status status() const { return m_status; }
    QString outputPath() const { return m_outputPath; }
    QString errorMessage() const { return m_errorMessage; }
    // The dropped folder the file was found in; empty for files added one by one.
    QString sourceRoot() const { return m_sourceRoot; }
    const ImageInfo &cachedImageInfo() const { return m_imageInfo; }
    // The file the image information was read from; invalid while that is not known.
    const FileStamp &imageInfoStamp() const { return m_imageInfoStamp; }
    // The output size this file is expected to compress to under the current settings, measured
    // on the file itself; 0 while there is none.
    qint64 estimatedSize() const { return m_estimatedSize; }
    // The file size the estimate's target mode aims at; 0 when it aims at none.
    qint64 estimateTargetSize() const { return m_estimateTargetSize; }
    // The expected output lies above the size it aims at.
    bool estimateMissesTarget() const { return m_estimateTargetSize > 0 && m_estimatedSize > m_estimateTargetSize; }
    // The error a batch would end this file with under the current settings, as the engine's own
    // checks foresee it; empty when none is foreseen.
    QString expectedError() const { return m_expectedError; }

    QString fileName() const;
    double savingsPercent() const;
    QString imageInfoSummary() const;
    bool hasDateMetadata() const;
    bool hasCameraMetadata() const;
    bool hasGpsMetadata() const;
    bool hasCopyrightMetadata() const;
    QString metadataSummary() const;

    // Each stores the value and notifies only when it differs.
    void setCompressedSize(qint64 size);
    void setTargetSize(qint64 size);
    void setStatus(Status status);
    void setOutputPath(const QString &path);
    void setErrorMessage(const QString &message);
    void setEstimatedSize(qint64 size);
    // The whole estimate at once: its size (0 for none), the size it aims at, the error foreseen.
    void setEstimate(qint64 size, qint64 targetSize, const QString &expectedError);
    // Always notifies, also for an equal map. readFrom is the file the map was read from.
    void setImageInfo(const ImageInfo &info, const FileStamp &readFrom = {});
    // The engine's, when the file it compressed is another than the one the row was made for
    // (replaced while it waited): the size of the file compressed. Notifies the savings too.
    void setOriginalSize(qint64 size);
    // Set once by the queue right after construction.
    void setSourceRoot(const QString &root) { m_sourceRoot = root; }

signals:
    void originalSizeChanged();
    void compressedSizeChanged();
    void statusChanged();
    void outputPathChanged();
    void errorMessageChanged();
    void imageInfoChanged();
    void estimatedSizeChanged();

private:
    QUrl m_source;
    qint64 m_originalSize = 0;
    qint64 m_compressedSize = 0;
    qint64 m_targetSize = 0;
    qint64 m_estimatedSize = 0;
    qint64 m_estimateTargetSize = 0;
    QString m_expectedError;
    Status m_status = Ready;
    QString m_outputPath;
    QString m_errorMessage;
    QString m_sourceRoot;
    ImageInfo m_imageInfo;
    FileStamp m_imageInfoStamp;
};
