#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

namespace fixtures {

// Files of several pictures, one per image given (all of one size), built as their programs
// write them: an animated WebP (VP8X, ANIM and ANMF chunks, libwebpmux's animation encoder), an
// animated PNG (acTL, fcTL and fdAT chunks; the first frame is the default image), a GIF89a of
// several frames (a 125-colour palette, looping), a TIFF of several pages (uncompressed RGB) and an
// AVIF image sequence (libavif: a still primary image beside a moov track of every frame), the
// first frame carrying the EXIF block when one is given. Empty on failure.
QByteArray animatedWebp(const QList<QImage> &frames);
QByteArray animatedPng(const QList<QImage> &frames);
QByteArray animatedGif(const QList<QImage> &frames);
QByteArray multiPageTiff(const QList<QImage> &pages);
QByteArray avifSequence(const QList<QImage> &frames, const QByteArray &exif = QByteArray());

// Distinct pictures for such files: makeTestImage with another seed each.
QList<QImage> distinctFrames(int count, int width, int height);

} // namespace fixtures
