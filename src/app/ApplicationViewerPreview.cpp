#include "app/ApplicationViewer.h"

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                      qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    Q_UNUSED(source);
    Q_UNUSED(quality);
    Q_UNUSED(format);
    Q_UNUSED(compressionMode);
    Q_UNUSED(targetFileSize);
    Q_UNUSED(targetPercent);
    Q_UNUSED(optimizationLevel);
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                      qlonglong targetFileSize, int targetPercent)
{
    updatePreview(source, quality, format, compressionMode, targetFileSize, targetPercent, 0);
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                      qlonglong targetFileSize)
{
    updatePreview(source, quality, format, compressionMode, targetFileSize, 50);
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode)
{
    updatePreview(source, quality, format, compressionMode, 0);
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format)
{
    updatePreview(source, quality, format, 0);
}

void ApplicationViewer::cancelPreview()
{
    ++m_background->previewGeneration;
}

void ApplicationViewer::shutdownPreview()
{
    ++m_background->previewGeneration;
    m_previewPool.waitForDone();
    ++*m_estimateGeneration;
    QMutexLocker lock(&m_background->closeMutex);
    m_background->closing = true;
}

bool ApplicationViewer::estimatesRunning()
{
    return false;
}

void ApplicationViewer::computeEstimateRatio(QString format, int compressionMode, int quality,
                                             qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    Q_UNUSED(format);
    Q_UNUSED(compressionMode);
    Q_UNUSED(quality);
    Q_UNUSED(targetFileSize);
    Q_UNUSED(targetPercent);
    Q_UNUSED(optimizationLevel);
}

void ApplicationViewer::computeEstimateRatio(QString format, int compressionMode, int quality,
                                             qlonglong targetFileSize, int targetPercent)
{
    computeEstimateRatio(format, compressionMode, quality, targetFileSize, targetPercent, 0);
}
