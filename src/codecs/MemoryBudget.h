#pragma once

#include <QImage>
#include <QSize>

#include <functional>

// The memory one image may take on its way through the engine. The decoder reads the size the file
// declares and refuses the image, before it allocates any pixel buffer, when its own decode or the
// pipeline after it would hold more than maxBytes at once.
struct MemoryBudget
{
    // 2 GiB: what start-up lets Qt's image reader allocate for one image, here for the whole of
    // one image's pipeline, so that a single image cannot take a machine of 8 GB into swap.
    static constexpr qint64 kDefaultBytes = qint64(2048) << 20;

    qint64 maxBytes = kDefaultBytes;
    // The most the pipeline holds at once after decoding, the decoded image included, for an
    // image of this size decoded in this format. Called before anything is allocated.
    std::function<qint64(const QSize &size, QImage::Format format)> afterDecode;

    // The bytes of a QImage of that size and format.
    static qint64 imageBytes(const QSize &size, QImage::Format format);
};
