// Inputs the fuzz targets in fuzz/ once failed on, kept as regression cases: each is run through
// the functions of its target. Under the sanitized suite these runs fail on the same faults the
// fuzzers found; in a plain build they show at least that nothing crashes.

#include "codecs/ImageCodecs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

namespace {

QString regressionDir(const QString &target)
{
    return QStringLiteral(TINDREL_TESTS_SOURCE_DIR "/codecs/fuzz-regressions/") + target;
}

// Every kept input of a target; a missing folder has none.
QList<QByteArray> inputsOf(const QString &target)
{
    QList<QByteArray> inputs;
    const QDir dir(regressionDir(target));
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files, QDir::Name)) {
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly))
            inputs.append(file.readAll());
    }
    return inputs;
}

// As the targets do: the first byte picks the file's suffix, the rest is the file.
QString writeWithSuffix(const QTemporaryDir &dir, const QByteArray &input, const QList<const char *> &suffixes)
{
    const QString path = dir.filePath(QStringLiteral("input.")
                                      + QLatin1String(suffixes[uchar(input.at(0)) % suffixes.size()]));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(input.mid(1));
    return path;
}

} // namespace

TEST(FuzzRegression, Decode)
{
    QTemporaryDir dir;
    const QList<QByteArray> inputs = inputsOf(QStringLiteral("Decode"));
    EXPECT_FALSE(inputs.isEmpty());
    for (const QByteArray &input : inputs) {
        if (input.isEmpty())
            continue;
        const QString path = writeWithSuffix(dir, input, {"jpg", "png", "webp", "heic", "avif", "gif", "bmp", "tiff", "ico", "bin"});
        QString error;
        QSize sourceSize;
        ImageCodecs::loadImage(path, &error);
        ImageCodecs::loadImageScaled(path, QSize(31, 0), &sourceSize, &error);
        ImageCodecs::readWebP(input.mid(1));
    }
}

TEST(FuzzRegression, ImageInfo)
{
    QTemporaryDir dir;
    const QList<QByteArray> inputs = inputsOf(QStringLiteral("ImageInfo"));
    EXPECT_FALSE(inputs.isEmpty());
    for (const QByteArray &input : inputs) {
        if (input.isEmpty())
            continue;
        const QString path = writeWithSuffix(dir, input, {"jpg", "png", "webp", "heic", "avif", "tiff"});
        ImageCodecs::readImageInfo(path);
        ImageCodecs::readExifOrientation(path);
    }
}
