#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

// Internal to the codecs: the JPEG decoder behind ImageCodecs::readJpegScaled, telling a file
// that ends before its last scanline apart from other failures.
namespace JpegDecode {

enum class Outcome { Decoded, Truncated, Failed };

// Worker thread; re-entrant.
QImage decode(const QByteArray &bytes, const QSize &target, QSize *sourceSize, Outcome *outcome);

} // namespace JpegDecode
