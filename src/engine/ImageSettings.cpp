/*
 * Holds one queued image's state and turns it into display values. The constructor records the
 * local file's size, and the setters store the engine's results and raise the signals named by the
 * properties. The summaries build text from the image-information map. Several properties share
 * one signal, so a setter emits the signal that every property reading its field listens to:
 * savings, target size and the target check all follow compressedSizeChanged.
 */
#include "engine/ImageSettings.h"

#include <QFileInfo>
#include <QLocale>
#include <QStringList>

ImageSettings::ImageSettings(const QUrl &source, QObject *parent)
    : QObject(parent)
    , m_source(source)
{
    // A URL that is not local keeps an original size of 0, which savingsPercent treats as unknown.
    if (source.isLocalFile()) {
        const QFileInfo info(source.toLocalFile());
        // A folder or an unreadable path also leaves the size at 0 instead of taking the size
        // QFileInfo reports for it.
        if (info.isFile() && info.isReadable())
            m_originalSize = info.size();
    }
}

QString ImageSettings::fileName() const
{
    // For a URL that is not local, toLocalFile gives an empty string, so the name is empty too.
    return QFileInfo(m_source.toLocalFile()).fileName();
}

double ImageSettings::savingsPercent() const
{
    // Either size still unknown (0) gives 0 rather than a division by zero or a false 100%.
    if (m_originalSize < 1 || m_compressedSize < 1)
        return 0.0;
    // For example, an original of 200000 bytes compressed to 50000 gives (1 - 0.25) * 100 = 75.
    const double savings = (1.0 - double(m_compressedSize) / double(m_originalSize)) * 100.0;
    // A result larger than its source, such as 250000 from 200000, would give -25 and is shown as
    // 0.
    return savings < 0.0 ? 0.0 : savings;
}

QString ImageSettings::imageInfoSummary() const
{
    struct Part
    {
        const char *key;
        const char *suffix;
    };
    // The table fixes the display order, whatever order the map holds its keys in. A suffix is
    // appended only to the plain value, when no special text was built.
    static constexpr Part parts[] = {
        {"dimensions", ""}, {"frames", ""}, {"pages", ""},    {"images", ""},
        {"depth", ""},      {"dpi", " DPI"}, {"camera", ""}, {"exposure", ""}, {"dateTime", ""},
    };
    QStringList texts;
    for (const Part &part : parts) {
        const auto it = m_imageInfo.constFind(QLatin1String(part.key));
        if (it == m_imageInfo.constEnd())
            continue;
        // Units that are words are computed on each call, and the exposure's numbers follow the
        // language's way of writing them, so both follow a switch of language.
        QString text;
        // Keys are compared by content with qstrcmp, since the table's pointers need not be the
        // same as the literals written here.
        if (qstrcmp(part.key, "depth") == 0)
            text = tr("%1 bit").arg(it->toString());
        else if (qstrcmp(part.key, "frames") == 0)
            text = tr("%1 frames").arg(it->toInt());
        else if (qstrcmp(part.key, "pages") == 0)
            text = tr("%1 pages").arg(it->toInt());
        else if (qstrcmp(part.key, "images") == 0)
            text = tr("%1 images").arg(it->toInt());
        else if (qstrcmp(part.key, "exposure") == 0)
            text = ImageCodecs::exposureText(m_imageInfo, QLocale());
        // An exposure given as its text alone stays as it is.
        texts.append(text.isEmpty() ? it->toString() + QLatin1String(part.suffix) : text);
    }
    // An empty map or one without any listed key gives an empty string.
    return texts.join(QStringLiteral("  \u00B7  "));
}

bool ImageSettings::hasDateMetadata() const
{
    return m_imageInfo.contains(QStringLiteral("dateTime"));
}

bool ImageSettings::hasCameraMetadata() const
{
    return m_imageInfo.contains(QStringLiteral("camera")) || m_imageInfo.contains(QStringLiteral("exposure"));
}

bool ImageSettings::hasGpsMetadata() const
{
    return m_imageInfo.contains(QStringLiteral("hasGPS"));
}

bool ImageSettings::hasCopyrightMetadata() const
{
    return m_imageInfo.contains(QStringLiteral("copyright"));
}

QString ImageSettings::metadataSummary() const
{
    QStringList words;
    // The words always come in this order and are joined by commas, for example "Date, GPS". With
    // no known key the result is empty.
    if (hasDateMetadata())
        words.append(tr("Date"));
    if (hasCameraMetadata())
        words.append(tr("Camera"));
    if (hasGpsMetadata())
        words.append(tr("GPS"));
    if (hasCopyrightMetadata())
        words.append(tr("Copyright"));
    return words.join(QStringLiteral(", "));
}

void ImageSettings::setCompressedSize(qint64 size)
{
    if (m_compressedSize == size)
        return;
    m_compressedSize = size;
    emit compressedSizeChanged();
}

void ImageSettings::setTargetSize(qint64 size)
{
    if (m_targetSize == size)
        return;
    m_targetSize = size;
    // targetSize and targetMissed announce themselves through compressedSizeChanged, so a change
    // of target raises that signal.
    emit compressedSizeChanged();
}

void ImageSettings::setStatus(Status status)
{
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void ImageSettings::setOutputPath(const QString &path)
{
    if (m_outputPath == path)
        return;
    m_outputPath = path;
    emit outputPathChanged();
}

void ImageSettings::setErrorMessage(const QString &message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void ImageSettings::setEstimatedSize(qint64 size)
{
    // A bare size clears the estimate's target and foreseen error, so estimateMissesTarget turns
    // false and expectedError becomes empty.
    setEstimate(size, 0, QString());
}

void ImageSettings::setEstimate(qint64 size, qint64 targetSize, const QString &expectedError)
{
    // The three fields share one signal, which is emitted once even when all three change.
    if (m_estimatedSize == size && m_estimateTargetSize == targetSize && m_expectedError == expectedError)
        return;
    m_estimatedSize = size;
    m_estimateTargetSize = targetSize;
    m_expectedError = expectedError;
    emit estimatedSizeChanged();
}

void ImageSettings::setImageInfo(const ImageInfo &info, const FileStamp &readFrom)
{
    m_imageInfo = info;
    // The stamp is replaced together with the map, so it always describes the map now held, even
    // when readFrom is the default.
    m_imageInfoStamp = readFrom;
    emit imageInfoChanged();
}

void ImageSettings::setOriginalSize(qint64 size)
{
    if (m_originalSize == size)
        return;
    m_originalSize = size;
    emit originalSizeChanged();
    // savingsPercent depends on the original size but notifies through compressedSizeChanged, so
    // both signals are needed.
    emit compressedSizeChanged();
}
