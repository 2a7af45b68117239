#pragma once

// Metadata fixtures shared by the metadata tests: files are made with Qt, cwebp and exiftool,
// and read back with exiftool, so the checks do not trust the library under test.

#include "Fixtures.h"
#include "Waits.h"
#include "HeifFixtures.h"

#include "codecs/ImageCodecs.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace metafix {

enum class Fact { Other, Date, Camera, Gps, Copyright, GpsDate };

struct PlantedTag
{
    const char *writeArg; // exiftool assignment
    const char *readKey;  // as `exiftool -j -G1` names it
    Fact fact;
};

// Every fact appears in each family that can hold it, so a group left behind anywhere shows.
inline const std::vector<PlantedTag> &plantedTags()
{
    static const std::vector<PlantedTag> tags = {
        {"-EXIF:ModifyDate=2021:02:03 04:05:06", "IFD0:ModifyDate", Fact::Date},
        {"-EXIF:DateTimeOriginal=2020:01:02 03:04:05", "ExifIFD:DateTimeOriginal", Fact::Date},
        {"-EXIF:CreateDate=2020:01:02 03:04:05", "ExifIFD:CreateDate", Fact::Date},
        {"-EXIF:SubSecTimeOriginal=42", "ExifIFD:SubSecTimeOriginal", Fact::Date},
        {"-IPTC:DateCreated=2020:01:02", "IPTC:DateCreated", Fact::Date},
        {"-IPTC:TimeCreated=03:04:05+00:00", "IPTC:TimeCreated", Fact::Date},
        {"-XMP-xmp:CreateDate=2020:01:02 03:04:05", "XMP-xmp:CreateDate", Fact::Date},
        {"-XMP-xmp:ModifyDate=2021:02:03 04:05:06", "XMP-xmp:ModifyDate", Fact::Date},
        {"-XMP-photoshop:DateCreated=2020:01:02", "XMP-photoshop:DateCreated", Fact::Date},
        {"-XMP-exif:DateTimeOriginal=2020:01:02 03:04:05", "XMP-exif:DateTimeOriginal", Fact::Date},
        {"-GPS:GPSDateStamp=2020:01:02", "GPS:GPSDateStamp", Fact::GpsDate},
        {"-GPS:GPSTimeStamp=03:04:05", "GPS:GPSTimeStamp", Fact::GpsDate},
        // Make and the Canon makernote come from cameraExifBlock().
        {nullptr, "IFD0:Make", Fact::Camera},
        {nullptr, "Canon:OwnerName", Fact::Camera},
        {nullptr, "Canon:SerialNumber", Fact::Camera},
        {"-EXIF:Model=Canon EOS 5D", "IFD0:Model", Fact::Camera},
        {"-EXIF:Software=Firmware 1.1", "IFD0:Software", Fact::Camera},
        {"-EXIF:LensModel=EF 50mm", "ExifIFD:LensModel", Fact::Camera},
        {"-EXIF:FNumber=2.8", "ExifIFD:FNumber", Fact::Camera},
        {"-EXIF:ExposureTime=0.01", "ExifIFD:ExposureTime", Fact::Camera},
        {"-EXIF:ISO=200", "ExifIFD:ISO", Fact::Camera},
        {"-EXIF:FocalLength=50", "ExifIFD:FocalLength", Fact::Camera},
        {"-EXIF:SerialNumber=B123", "ExifIFD:SerialNumber", Fact::Camera},
        {"-XMP-tiff:Make=Canon", "XMP-tiff:Make", Fact::Camera},
        {"-XMP-tiff:Model=Canon EOS 5D", "XMP-tiff:Model", Fact::Camera},
        {"-XMP-aux:SerialNumber=99", "XMP-aux:SerialNumber", Fact::Camera},
        {"-XMP-exifEX:LensModel=EF 50mm", "XMP-exifEX:LensModel", Fact::Camera},
        {"-XMP-exif:FNumber=2.8", "XMP-exif:FNumber", Fact::Camera},
        {"-GPS:GPSLatitude=48.1", "GPS:GPSLatitude", Fact::Gps},
        {"-GPS:GPSLatitudeRef=N", "GPS:GPSLatitudeRef", Fact::Gps},
        {"-GPS:GPSLongitude=11.5", "GPS:GPSLongitude", Fact::Gps},
        {"-GPS:GPSLongitudeRef=E", "GPS:GPSLongitudeRef", Fact::Gps},
        {"-GPS:GPSAltitude=500", "GPS:GPSAltitude", Fact::Gps},
        {"-XMP-exif:GPSLatitude=48.1", "XMP-exif:GPSLatitude", Fact::Gps},
        {"-XMP-exif:GPSLongitude=11.5", "XMP-exif:GPSLongitude", Fact::Gps},
        {"-EXIF:Artist=Ann", "IFD0:Artist", Fact::Copyright},
        {"-EXIF:Copyright=(c) Ann", "IFD0:Copyright", Fact::Copyright},
        {"-IPTC:By-line=Ann", "IPTC:By-line", Fact::Copyright},
        {"-IPTC:By-line=Bob", nullptr, Fact::Copyright},
        {"-IPTC:By-line=Cy", nullptr, Fact::Copyright},
        {"-IPTC:CopyrightNotice=(c) Ann", "IPTC:CopyrightNotice", Fact::Copyright},
        {"-IPTC:Credit=Ann Studio", "IPTC:Credit", Fact::Copyright},
        {"-IPTC:Source=Archive", "IPTC:Source", Fact::Copyright},
        {"-XMP-dc:Rights=(c) Ann", "XMP-dc:Rights", Fact::Copyright},
        {"-XMP-dc:Creator=Ann", "XMP-dc:Creator", Fact::Copyright},
        {"-XMP-xmpRights:Marked=True", "XMP-xmpRights:Marked", Fact::Copyright},
        {"-XMP-photoshop:Credit=Ann Studio", "XMP-photoshop:Credit", Fact::Copyright},
        {"-EXIF:ImageDescription=A tree", "IFD0:ImageDescription", Fact::Other},
        {"-EXIF:Flash#=1", "ExifIFD:Flash", Fact::Other},
        {"-IPTC:Keywords=tree", "IPTC:Keywords", Fact::Other},
        {"-IPTC:ObjectName=Tree", "IPTC:ObjectName", Fact::Other},
        {"-XMP-dc:Title=Tree", "XMP-dc:Title", Fact::Other},
        {"-XMP-exif:FlashFired=True", "XMP-exif:FlashFired", Fact::Other},
    };
    return tags;
}

// A little-endian TIFF block with Make "Canon" and a Canon makernote (OwnerName,
// SerialNumber). exiftool cannot create makernotes, but writes a whole EXIF block.
inline QByteArray cameraExifBlock()
{
    QByteArray b("II*\0", 4);
    auto u16 = [&b](quint16 v) { char c[2]; qToLittleEndian(v, c); b.append(c, 2); };
    auto u32 = [&b](quint32 v) { char c[4]; qToLittleEndian(v, c); b.append(c, 4); };
    auto entry = [&](quint16 tag, quint16 type, quint32 count, quint32 value) { u16(tag); u16(type); u32(count); u32(value); };
    u32(8);
    u16(2); entry(0x010F, 2, 6, 38); entry(0x8769, 4, 1, 44); u32(0); // IFD0: Make, Exif pointer
    b.append("Canon\0", 6);
    u16(1); entry(0x927C, 7, 62, 62); u32(0);                          // Exif IFD: MakerNote
    u16(2); entry(0x0009, 2, 32, 92); entry(0x000C, 4, 1, 1234); u32(0); // Canon IFD, TIFF-relative offsets
    b.append(QByteArray("Jo Owner").leftJustified(32, '\0'));
    return b;
}

inline QByteArray testProfile()
{
    return QColorSpace(QColorSpace::DisplayP3).iccProfile();
}

inline QImage picture()
{
    return fixtures::makeTestImage(48, 32, false).convertToFormat(QImage::Format_RGB32);
}

inline bool isHeif(const QString &format)
{
    return format == "heic" || format == "avif";
}

// Bare encoded pictures, as the encoders leave them. The PNG encoder embeds the profile itself.
inline bool writeBareImage(const QString &path, const QString &format, const QByteArray &pngProfile = {})
{
    QImage image = format == "webp-alpha" ? fixtures::makeTestImage(48, 32, true) : picture();
    if (isHeif(format)) {
        const QByteArray data = format == "heic" ? ImageCodecs::writeHEIC(image, 80) : ImageCodecs::writeAVIF(image, 80);
        return !data.isEmpty() && fixtures::writeFile(path, data);
    }
    if (format == "png") {
        if (!pngProfile.isEmpty())
            image.setColorSpace(QColorSpace::fromIccProfile(pngProfile));
        image.setText("Comment", "encoder note");
        return image.save(path, "PNG");
    }
    if (format.startsWith("webp")) {
        // cwebp writes the simple (VP8, no VP8X) layout that Exiv2 0.27 damages; "webp-lossless"
        // gives VP8L, "webp-alpha" VP8X with ALPH.
        const QString png = path + ".src.png";
        const QStringList mode = format == "webp-lossless" ? QStringList{"-lossless"} : QStringList{"-q", "80"};
        const bool ok = image.save(png, "PNG")
            && fixtures::runTool("cwebp", QStringList{"-quiet"} + mode + QStringList{png, "-o", path}) == 0;
        QFile::remove(png);
        return ok;
    }
    return image.save(path, "JPEG", 90);
}

// A HEIC and an AVIF file with an EXIF orientation and a profile, both metadata that Exiv2
// can read but not write. Empty when libheif cannot encode them.
inline QStringList writeBmffImages(const QString &dir)
{
    QStringList paths;
    for (bool avif : {false, true}) {
        fixtures::HeifFixtureOptions options;
        options.avif = avif;
        options.exifOrientation = 6;
        options.icc = testProfile();
        const QByteArray data = fixtures::makeHeif(picture(), options);
        const QString path = dir + (avif ? "/bmff.avif" : "/bmff.heic");
        if (!data.isEmpty() && fixtures::writeFile(path, data))
            paths << path;
    }
    return paths;
}

inline int exiftool(const QStringList &args, QString *output = nullptr)
{
    return fixtures::runTool("exiftool", QStringList{"-q", "-m", "-overwrite_original"} + args, output);
}

// A JPEG holding every planted tag, the Canon makernote and the profile.
inline bool writeRichJpeg(const QString &path)
{
    const QString dir = QFileInfo(path).absolutePath();
    const QString block = dir + "/camera.exif", icc = dir + "/profile.icc";
    if (!writeBareImage(path, "jpg") || !fixtures::writeFile(block, cameraExifBlock())
        || !fixtures::writeFile(icc, testProfile()))
        return false;
    QStringList args;
    for (const PlantedTag &t : plantedTags())
        if (t.writeArg)
            args << QString::fromUtf8(t.writeArg);
    return exiftool({"-EXIF<=" + block, path}) == 0 && exiftool(args << "-ICC_Profile<=" + icc << path) == 0;
}

// The metadata tags exiftool sees (EXIF, makernote, IPTC, XMP), keyed "Group:Tag", unknown
// ones included: a makernote that lost its Make still shows as "MakerUnknown".
inline QMap<QString, QString> metadataTags(const QString &path, bool numeric = false)
{
    QString out;
    fixtures::runTool("exiftool", QStringList{"-j", "-G1", "-a", "-u", "-U"} + (numeric ? QStringList{"-n"} : QStringList{}) + QStringList{path}, &out);
    const QJsonDocument doc = QJsonDocument::fromJson(out.toUtf8());
    QMap<QString, QString> tags;
    const QJsonObject obj = doc.array().at(0).toObject();
    static const QStringList families = {"IFD0:", "IFD1:", "ExifIFD:", "GPS:", "InteropIFD:", "Canon:", "MakerNotes:", "MakerUnknown:", "IPTC:", "XMP-"};
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QString &key = it.key();
        if (key.startsWith("XMP-x:") || !std::any_of(families.begin(), families.end(), [&](const QString &f) { return key.startsWith(f); }))
            continue;
        tags.insert(key, QString::fromUtf8(QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact)));
    }
    return tags;
}

// The raw embedded profile, as exiftool extracts it; empty when there is none.
inline QByteArray embeddedProfile(const QString &path)
{
    QProcess p;
    p.start("exiftool", {"-b", "-ICC_Profile", path});
    p.waitForFinished(waits::kCeilingMs);
    return p.readAllStandardOutput();
}

// The chunk types of a PNG file, in order.
inline QStringList pngChunks(const QByteArray &png)
{
    QStringList types;
    for (qsizetype off = 8; off + 12 <= png.size();) {
        const quint32 len = qFromBigEndian<quint32>(png.constData() + off);
        types << QString::fromLatin1(png.mid(off + 4, 4));
        off += 12 + qsizetype(len);
    }
    return types;
}

// webpinfo's verdict: empty when the container is valid, else its report.
inline std::string webpProblems(const QString &path)
{
    QString out;
    const int rc = fixtures::runTool("webpinfo", {path}, &out);
    return rc == 0 && out.contains("No error detected.") ? std::string() : out.toStdString();
}

inline bool haveMetadataTools()
{
    return fixtures::haveTool("exiftool") && fixtures::haveTool("cwebp") && fixtures::haveTool("webpinfo")
        && fixtures::haveTool("heif-info");
}

// heif-info's verdict: empty when it reads the file, else its report; the metadata items it lists
// go to *items ("Exif", "XMP").
inline std::string heifProblems(const QString &path, QStringList *items = nullptr)
{
    QString out;
    const int rc = fixtures::runTool("heif-info", {path}, &out);
    if (items) {
        items->clear();
        for (const char *item : {"Exif", "XMP"})
            if (out.contains(QString("  %1: ").arg(item)))
                items->append(item);
    }
    return rc == 0 ? std::string() : out.toStdString();
}

// Whether a decoder of the format reads the picture.
inline bool decodes(const QString &path, const QString &format)
{
    if (isHeif(format))
        return !ImageCodecs::loadImage(path).isNull();
    return !QImage(path, format.left(4).toUpper().toLatin1().constData()).isNull();
}

} // namespace metafix
