#pragma once

#include "engine/SettingsSnapshot.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

class CompressionSettings;
class OutputSettings;
class ResizeSettings;

// The batch engine behind the interface's Compress buttons. Workers never read the settings
// groups: they work from a SettingsSnapshot taken on the main thread.
//
// The static output rules below are the one set of rules shared by the engine, the preview,
// the size estimates and the interface's predictions. They keep no state and may run on any
// thread at once.
class CompressionEngine : public QObject
{
    Q_OBJECT

public:
    explicit CompressionEngine(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    // Plain setter, used once by the controller. A group that is not set (or is gone) gives
    // the snapshot the record's defaults for its fields.
    void setSettings(CompressionSettings *compression, ResizeSettings *resize, OutputSettings *output)
    {
        m_compressionSettings = compression;
        m_resizeSettings = resize;
        m_outputSettings = output;
    }

    // Main thread only: reads the settings groups.
    SettingsSnapshot captureSettings() const;

    // "jpg", "png", "webp", "heic" or "avif".
    static QString determineOutputFormat(const QString &sourcePath, const SettingsSnapshot &snapshot);
    // Whether writing `format` changes the format of the file at sourcePath.
    static bool isFormatConversion(const QString &sourcePath, const QString &format);
    // The image resized by the snapshot's resize settings (never enlarged), or the image itself.
    static QImage applyResize(const QImage &image, const SettingsSnapshot &snapshot);
    // Whether applyResize would resize an image of this (upright) size.
    static bool resizeApplies(const QSize &size, const SettingsSnapshot &snapshot);
    // Whether the source file's bytes may replace an encoding of `format` that is not smaller.
    static bool canFallbackToOriginal(const SettingsSnapshot &snapshot, const QString &format,
                                      bool formatConversion, bool resized);

private:
    QPointer<CompressionSettings> m_compressionSettings;
    QPointer<ResizeSettings> m_resizeSettings;
    QPointer<OutputSettings> m_outputSettings;
};
