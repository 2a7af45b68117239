/*
 * Times two ways of reading the same generated 6000 x 4000 photo, in JPEG and in PNG:
 * ImageCodecs::readImageInfo against a full QImageReader decode. It also times one store and
 * retrieve of a metadata backup row. photo() writes each format's file once into a static
 * temporary folder and hands the same path to both benchmarks of that format. The round trip gives
 * every iteration a new file hash, so no two stores share a key.
 */
#include "codecs/ImageCodecs.h"
#include "codecs/MetadataStore.h"

#include "Fixtures.h"

#include <QCryptographicHash>
#include <QImageReader>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// A 24-megapixel photo per format, written once.
const QString &photo(const char *format)
{
    // Static, so the folder and its files last until the program exits and later benchmarks reuse
    // them.
    static QTemporaryDir dir;
    static QMap<QString, QString> paths;
    const QString key = QString::fromLatin1(format);
    // Only the first request for a format writes the file, at quality 90; later requests return
    // the stored path.
    if (!paths.contains(key)) {
        const QString path = dir.filePath(QStringLiteral("photo.") + key);
        fixtures::makeTestImage(6000, 4000).save(path, format, 90);
        paths.insert(key, path);
    }
    return paths[key];
}

// Information reads headers only: compare with decoding the same file.
void BM_ReadImageInfo(benchmark::State &state, const char *format)
{
    const QString path = photo(format);
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageCodecs::readImageInfo(path));
}

// Each iteration builds a new reader, so every read opens the file and decodes all 24 million
// pixels again.
void BM_DecodeForComparison(benchmark::State &state, const char *format)
{
    const QString path = photo(format);
    for (auto _ : state) {
        QImageReader reader(path);
        benchmark::DoNotOptimize(reader.read());
    }
}

// Info reads report in microseconds and full decodes in milliseconds, since the two differ by
// orders of magnitude.
BENCHMARK_CAPTURE(BM_ReadImageInfo, jpg, "jpg")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeForComparison, jpg, "jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadImageInfo, png, "png")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeForComparison, png, "png")->Unit(benchmark::kMillisecond);

// One backup row per added file: store then retrieve, as the queue and the writer do.
void BM_MetadataStoreRoundTrip(benchmark::State &state)
{
    // A fresh database per run, so rows from earlier runs never count.
    QTemporaryDir dir;
    MetadataStore store(dir.filePath(QStringLiteral("metadata_backup.db")));
    MetadataRecord r;
    r.path = QStringLiteral("/photos/IMG_0001.jpg");
    r.fileName = QStringLiteral("IMG_0001.jpg");
    r.exif = QByteArray(12000, 'e');
    r.xmp = QByteArray(4000, 'x');
    r.icc = QByteArray(3000, 'i');
    // The payloads never change, so the checksum is computed once; iptc stays at its default.
    r.checksum = MetadataStore::computeChecksum(r.exif, r.iptc, r.xmp, r.icc);
    qint64 i = 0;
    for (auto _ : state) {
        // The counter makes each key new: the first iteration hashes "1", the second "2".
        r.fileHash = QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(++i), QCryptographicHash::Sha256).toHex());
        store.store(r);
        benchmark::DoNotOptimize(store.retrieve(r.fileHash));
    }
}
BENCHMARK(BM_MetadataStoreRoundTrip)->Unit(benchmark::kMillisecond);

} // namespace
