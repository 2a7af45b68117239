/*
 * Encodes a mark as six space-separated fields (tag, version, three hashes and the original size)
 * and keeps it in a named file attribute. readFrom and decode accept only that exact form. Any
 * deviation yields a default OutputMark.
 */
#include "engine/OutputMark.h"

#include "platform/FileAttribute.h"
#include "platform/SourceFile.h"

#include <QList>

namespace {

constexpr char kAttribute[] = "com.quorvia.tindrel.output";
const QByteArray kTag = QByteArrayLiteral("tindrel-output");
const QByteArray kVersion = QByteArrayLiteral("1");
// Reads are capped at this many bytes. A tag, a version, three 64-character hashes, a size and
// five spaces stay well under it.
constexpr int kMaxBytes = 512;

bool isHexHash(const QByteArray &text)
{
    // Only exactly 64 lowercase hexadecimal digits pass; uppercase digits are rejected.
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

QByteArray OutputMark::encoded() const
{
    // decode reads this back only when the three hashes are 64 lowercase hex digits and the size
    // is not negative.
    return kTag + ' ' + kVersion + ' ' + settingsHash.toLatin1() + ' ' + contentHash.toLatin1() + ' '
           + sourceHash.toLatin1() + ' ' + QByteArray::number(originalSize);
}

OutputMark OutputMark::decode(const QByteArray &value)
{
    // A stranger's bytes: only the exact form is taken.
    const QList<QByteArray> fields = value.split(' ');
    // A wrong field count, tag or version yields a default mark.
    if (fields.size() != 6 || fields.at(0) != kTag || fields.at(1) != kVersion)
        return {};
    for (int i = 2; i <= 4; ++i)
        if (!isHexHash(fields.at(i)))
            return {};
    bool ok = false;
    const qint64 size = fields.at(5).toLongLong(&ok);
    // The round trip through QByteArray::number rejects forms such as "007" or "+5", which parse
    // but are not how encoded writes a size.
    if (!ok || size < 0 || fields.at(5) != QByteArray::number(size))
        return {};
    OutputMark mark;
    mark.settingsHash = QString::fromLatin1(fields.at(2));
    mark.contentHash = QString::fromLatin1(fields.at(3));
    mark.sourceHash = QString::fromLatin1(fields.at(4));
    mark.originalSize = size;
    return mark;
}

OutputMark OutputMark::readFrom(SourceFile &file)
{
    QByteArray value;
    // A closed file, or any attribute result other than Done, yields a default mark.
    if (!file.isOpen() || platform::readFileAttribute(file.handle(), kAttribute, kMaxBytes, &value)
                              != platform::AttributeResult::Done)
        return {};
    return decode(value);
}

bool OutputMark::writeTo(int fd) const
{
    // Only a Done result counts as written.
    return platform::writeFileAttribute(fd, kAttribute, encoded()) == platform::AttributeResult::Done;
}
