#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

// Internal to the codecs: the JPEG decoder behind ImageCodecs::readJpegScaled, telling a file
// that ends before its last scanline apart from other failures.
namespace JpegDecode {

enum class Outcome { Decoded, Truncated, Failed };

// The size decode delivers towards the target: the smallest multiple of 1/8 of the source that
// still covers it.
QSize outputSize(const QSize &source, const QSize &target);

// Worker thread; re-entrant. A file of several scans is read whole before any row comes out; one
// that proves truncated is left at once, before the decoder has visited the rest of its
// coefficients.
QImage decode(const QByteArray &bytes, const QSize &target, QSize *sourceSize, Outcome *outcome);

// What a full-size decode of the bytes holds at once, read from the header alone: the image and,
// for a file of several scans, the coefficients of the whole image. The format is Invalid for
// colour spaces decode leaves to Qt's reader. False when the header does not read.
struct Layout
{
    QSize size;
    QImage::Format format = QImage::Format_Invalid;
    qint64 coefficientBytes = 0;
};
bool readLayout(const QByteArray &bytes, Layout *layout);

} // namespace JpegDecode
