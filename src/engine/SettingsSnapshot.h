#pragma once

#include <QString>
#include <QtGlobal>

// A frozen copy of the three settings groups, taken on the main thread when a batch, preview
// or estimate starts. Workers read only their copy; it may be handed to any thread.
struct SettingsSnapshot
{
    int compressionMode = 0; // CompressionSettings::CompressionMode
    int outputFormat = 0;    // CompressionSettings::OutputFormat
    int quality = -1;
    qint64 targetFileSize = 0; // bytes
    int targetPercent = 50;
    bool keepMetadata = true;
    bool keepDateTime = true;
    bool keepCamera = true;
    bool keepGPS = false;
    bool keepCopyright = true;
    int optimizationLevel = 1;
    bool stripColorProfiles = false;
    bool resizeEnabled = false;
    int resizeMode = 0;  // effective ResizeSettings::Mode: Original while resizing is off
    int resizeSize = 0;  // size stored for that mode, -1 when there is none
    QString outputDir;
    bool convertToSourceFolder = false;
    bool overwriteExisting = false;
    bool keepFolderStructure = false;
    QString rootFolder;
};
