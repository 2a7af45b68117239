#pragma once

#include <QByteArray>
#include <QString>

class SourceFile;

// What an output written over its source carries in an extended attribute, where the file
// system keeps one: the settings it was made with, the hash of its own content as written, the
// hash and the size of the source it replaced. A later batch under the same settings knows the
// file as its own output while its content is still the one recorded, with or without the cache;
// an edited file no longer matches and is compressed again. Crash recovery tells the written
// file from the one it replaced by it.
struct OutputMark
{
    QString settingsHash;
    QString contentHash;
    QString sourceHash;
    qint64 originalSize = -1;

    bool isValid() const { return originalSize >= 0; }
    // The attribute's value: "tindrel-output 1" and the four fields, separated by spaces.
    QByteArray encoded() const;
    // Invalid for anything this program did not write.
    static OutputMark decode(const QByteArray &value);

    // The mark of an open file; invalid when there is none or the file system keeps none.
    static OutputMark readFrom(SourceFile &file);
    // False when the file system refuses it (or it could not be written): the output then goes
    // without one.
    bool writeTo(int fd) const;
};
