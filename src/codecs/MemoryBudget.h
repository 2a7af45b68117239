#pragma once

#include "codecs/MemoryReservoir.h"

#include <QImage>
#include <QSize>

#include <functional>

// What one image's work may take, and where its memory comes from. The decoder reads the size the
// file declares and, before it allocates any pixel buffer, refuses the image when the work would
// hold more than maxBytes at once; otherwise, when the caller asks for a share, it takes the work's
// share of the process's reservoir first, waiting while others hold the memory.
struct MemoryBudget
{
    // The whole reservoir of the process: no work can ever get more.
    static qint64 wholeBytes() { return MemoryReservoir::process().capacity(); }

    qint64 maxBytes = wholeBytes();
    // The most the work holds at once after decoding, the decoded image included, for an image of
    // this size decoded in this format. Called before anything is allocated; without it, the
    // decode alone.
    std::function<qint64(const QSize &size, QImage::Format format)> afterDecode;

    // Where the work's share goes; none is taken when null. The caller keeps it for as long as
    // the work holds its memory, and holds no other share of the reservoir while it decodes (the
    // decoder may wait). An invalid share after a failed decode that was admitted: cancelled.
    MemoryReservoir::Share *share = nullptr;
    // Asked while the decoder waits for the share; true gives up.
    std::function<bool()> cancelled;
    // What the share holds, where a measurement on samples of what the engine would do holds
    // other than the work it is admitted by; afterDecode when null. Never more than the whole: the
    // image is refused by afterDecode alone.
    std::function<qint64(const QSize &size, QImage::Format format)> held;

    // What the user can do about an image the budget refuses, by the settings of the work: nothing
    // here (only a smaller image), turn on Resize, or resize it smaller. Asked with what the decode
    // itself holds; without it, nothing.
    enum class Remedy { None, TurnOnResize, ResizeSmaller };
    std::function<Remedy(const QSize &size, QImage::Format format, qint64 decodeBytes)> remedy;
    // Set to true when the image is refused as too large (its pixels or its memory).
    bool *refused = nullptr;

    // The bytes of a QImage of that size and format.
    static qint64 imageBytes(const QSize &size, QImage::Format format);
};
