#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QLocale>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

struct MemoryBudget;

// The facts of one image file, keys present only when known.
using ImageInfo = QVariantMap;

// What a caller of ImageCodecs::estimatePostOptimizedPngSize knows of the PNG it passes.
struct PngEstimateHints
{
    // The PNG is writePngLossless's (or a palette writer's) own output.
    bool writtenHere = false;
    // ImageCodecs::pngZopfliShare of its centre crop, encoded the same way, measured beforehand.
    double zopfliShare = -1;
};

// The EXIF, IPTC, XMP and ICC metadata of one file; an empty array means absent.
struct MetadataBlobs
{
    QByteArray exif; // stand-alone little-endian TIFF block, no "Exif" prefix
    QByteArray iptc; // IPTC-IIM records, no Photoshop wrapper
    QByteArray xmp;  // compact XMP packet without its wrapper, UTF-8
    QByteArray icc;  // ICC profile bytes

    qint64 totalSize() const { return qint64(exif.size()) + iptc.size() + xmp.size() + icc.size(); }
    bool isEmpty() const { return exif.isEmpty() && iptc.isEmpty() && xmp.isEmpty() && icc.isEmpty(); }
};

// The pictures an image file holds: the decoders deliver the first (a HEIF file's primary image)
// and nothing of the others.
struct ImageFrames
{
    enum Kind {
        Single,     // one picture
        Animation,  // frames of an animated WebP, PNG or GIF, or of a HEIF or AVIF image sequence
        Pages,      // pages of a TIFF
        Collection, // top-level images of a HEIF file
    };
    Kind kind = Single;
    int count = 1;

    bool several() const { return count > 1; }
};

// Stateless, re-entrant codec functions. Every function may run on any thread at once;
// failures are returned (null image, empty bytes, false), never thrown: an exception inside one,
// such as a failed allocation, ends it with its failure value at the function's own boundary
// (a function try block), and a rewrite of a file that ends so reports it in *writeError.
class ImageCodecs
{
    Q_DECLARE_TR_FUNCTIONS(ImageCodecs)

public:
    static constexpr qint64 kMaxPixels = 512000000;

    // Asked by an encoder from inside its work (the library's own progress reports, or between
    // its steps); true makes it give up at once and return nothing. Called on the encoding thread,
    // or on a library's own worker threads; may be empty.
    using CancelCheck = std::function<bool()>;

    // Decoding
    static QImage loadImage(const QString &path);
    static QImage loadImage(const QString &path, QString *error);
    static QImage loadImageScaled(const QString &path, const QSize &target, QSize *sourceSize, QString *error);
    // Held to a budget: an image whose decode or work would pass it is refused with a message
    // before any pixel buffer is allocated, and the work's share is taken when the budget asks for
    // one. The overloads without a budget hold the decode alone to the whole of the process's
    // memory reservoir and take no share.
    static QImage loadImage(const QString &path, QString *error, const MemoryBudget &budget);
    static QImage loadImageScaled(const QString &path, const QSize &target, QSize *sourceSize, QString *error,
                                  const MemoryBudget &budget);
    // Whether loadImage(path, error, budget) would succeed, found without holding the image's
    // pixels where the format allows: JPEG at 1/8 scale, PNG by inflating its rows through a small
    // window; other formats are decoded in full. *sourceSize gets the size the file declares.
    static bool checkDecodes(const QString &path, QString *error, const MemoryBudget &budget, QSize *sourceSize);
    // Whether the budget lets a decode of the file towards `target` through, found from the
    // file's header alone as the decode finds it: false, with the refusal in *refusal, for an image
    // too large (its pixels or its memory). With pixelsHeld false the decode's own pixels are not
    // counted, as for a source that passes through checkDecodes. A file whose size nothing reads
    // is let through. Takes no share.
    static bool admits(const QString &path, const MemoryBudget &budget, const QSize &target, bool pixelsHeld,
                       QString *refusal);
    // Test hook: the number of full-size decodes that succeeded on the calling thread.
    static int fullDecodeCount();
    static QStringList supportedReadFormats();
    static bool isSupportedImageFile(const QString &path);
    static QSize scaledDecodeTarget(const QSize &source, const QSize &target);
    static QImage readWebP(const QByteArray &data);
    static QImage readWebP(const QString &path);
    static QImage readHEIC(const QString &path);
    static QImage readAVIF(const QString &path);
    static QImage readHeicScaled(const QString &path, const QSize &target, QSize *sourceSize);
    static bool heicReadSupported();
    static bool avifReadSupported();
    static bool heicWriteSupported();
    static bool avifWriteSupported();

    // JPEG encoding
    static QByteArray encodeJpegMozjpeg(const QImage &image, int quality);
    static QByteArray encodeJpegMozjpeg(const QImage &image, int quality, const CancelCheck &cancelled);
    static QByteArray optimizeJpegLossless(const QByteArray &jpeg, bool progressive);
    static QByteArray optimizeJpegLossless(const QByteArray &jpeg, bool progressive, const CancelCheck &cancelled);
    static QString jpegLibraryName();

    // PNG encoders
    static QByteArray writePngLossless(const QImage &image);
    static QByteArray writePngLossy(const QImage &image, int quality);
    static QByteArray writePngPerceptual(const QImage &image);
    // The same; the lossless writer is asked before it compresses the filtered rows (one call
    // of the deflate library, which cannot stop halfway), the palette writers while they quantise
    // and remap.
    static QByteArray writePngLossless(const QImage &image, const CancelCheck &cancelled);
    static QByteArray writePngLossy(const QImage &image, int quality, const CancelCheck &cancelled);
    static QByteArray writePngPerceptual(const QImage &image, const CancelCheck &cancelled);

    // PNG optimisation. postOptimizePng and optimizePngWithZopfli ask `cancelled` between the
    // optimiser's steps, on its worker threads, and give nothing once it answers true. Where the
    // optimiser's work runs out of memory they give nothing and set *error to "Not enough memory
    // to compress this image"; the caller fails the image with it.
    static QByteArray postOptimizePng(const QByteArray &png, int level, const std::function<bool()> &cancelled = {},
                                      QString *error = nullptr);
    static QByteArray optimizePngWithZopfli(const QByteArray &png, int iterations,
                                            const std::function<bool()> &cancelled = {}, QString *error = nullptr);
    static QByteArray optimizePngWithDeflate(const QByteArray &png, int level);
    // What the optimiser at `level` will make of `png`, an image `sizeFactor` times smaller than
    // the output: the image data re-deflated, less what zopfli saves on a centre crop.
    // PngEstimateHints: what the caller knows of `png`.
    static qint64 estimatePostOptimizedPngSize(const QByteArray &png, int level, double sizeFactor,
                                               const std::function<bool()> &cancelled,
                                               const PngEstimateHints &hints = {});
    // The crop of an image whose PNG the estimate measures zopfli on; null where it measures the
    // whole PNG instead.
    static QImage pngEstimateCrop(const QImage &image);
    // What zopfli at `level` leaves of the crop's PNG's image data against re-deflating it (at most
    // 1), as in an output `sizeFactor` times larger than the crop; -1 when it cannot be told or
    // the work was cancelled.
    static double pngZopfliShare(const QByteArray &crop, int level, double sizeFactor,
                                 const std::function<bool()> &cancelled);

    // WebP encoding
    static QByteArray writeWebP(const QImage &image, int quality);
    static QByteArray writeWebPLossless(const QImage &image);
    static QByteArray writeWebP(const QImage &image, int quality, const CancelCheck &cancelled);
    static QByteArray writeWebPLossless(const QImage &image, const CancelCheck &cancelled);

    // HEIC and AVIF encoding: one call of the encoder library each, which cannot be stopped halfway.
    static QByteArray writeHEIC(const QImage &image, int quality);
    static QByteArray writeAVIF(const QImage &image, int quality);

    // Image information
    static ImageInfo readImageInfo(const QString &path);
    // How many pictures the file holds, told by its content (not its suffix) from its headers,
    // without decoding pixels. A file that cannot be read counts as Single.
    static ImageFrames readImageFrames(const QString &path);
    // The exposure of an information map ("focalLength", "fNumber", "exposureTime", "iso") as one
    // line, its numbers written as `locale` writes them; empty when it holds none of them.
    static QString exposureText(const ImageInfo &info, const QLocale &locale);

    // Orientation and similarity
    static int readExifOrientation(const QString &path);
    static QImage applyExifOrientation(const QImage &image, int orientation);
    static double computeSSIM(const QImage &a, const QImage &b);

    // Metadata blobs
    static MetadataBlobs serializeMetadata(const QString &path);
    // The functions below that rewrite a file in place report in *writeError (when given) that
    // the rewrite itself failed (a full disk, an I/O error): the file may then be incomplete and
    // is to be discarded. Metadata the library cannot read or write is no such failure.
    static bool restoreMetadata(const QString &path, const MetadataBlobs &blobs, QString *writeError = nullptr);
    static QByteArray readMetadata(const QString &path);
    static bool writeMetadataToFile(const QString &path, const QByteArray &imageData);
    static void copyMetadata(const QString &sourcePath, const QString &destinationPath);

    // Metadata selection and stripping. *leftOut (when given) gets a sentence for each part of the
    // source's metadata that could not be carried into the destination.
    static void copyMetadataSelective(const QString &sourcePath, const QString &destinationPath,
                                      bool keepDateTime, bool keepCamera, bool keepGPS, bool keepCopyright,
                                      QString *writeError = nullptr, QStringList *leftOut = nullptr);
    static void stripMetadata(const QString &path, QString *writeError = nullptr);
    static void stripColorProfiles(const QString &path, QString *writeError = nullptr);
    static void stripPngTextChunks(const QString &path, QString *writeError = nullptr);
    static void resetOrientation(const QString &path, QString *writeError = nullptr);

private:
    // Decode, or only check the budget from the header (the decode's own pixels counted or not).
    enum class DecodeStep { Decode, CheckOnly, CheckOnlyPixelsUnheld };
    static QImage decodeImageFile(const QString &path, const QSize &target, QSize *sourceSize, QString *error,
                                  const MemoryBudget *budget = nullptr, DecodeStep step = DecodeStep::Decode);
    static QImage readWebPScaled(const QString &path, const QSize &target, QSize *sourceSize);
    static QImage readWebPScaled(const QByteArray &data, const QSize &target, QSize *sourceSize);
    static QImage readJpegScaled(const QByteArray &bytes, const QSize &target, QSize *sourceSize);
    static QByteArray writePngQuantized(const QImage &image, int minQuality, int maxQuality,
                                        const CancelCheck &cancelled);
};
