#pragma once

#include <QString>
#include <QtGlobal>

// What identifies the file at a path: its directory entry's device and inode (a link not
// followed), its size and its modification time; for a symbolic link the same of the file it
// points to as well, so that a link whose target was saved anew is another file. Invalid (size
// -1) when nothing is there. Any thread.
//
// The inode change time is left out: the writer's own backup links and their removal change it
// (also of a hard link of the file elsewhere in the batch). A rewrite that keeps the size within
// one tick of the modification time is told by the content's hash instead.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 mtimeNs = 0;
    quint64 targetDevice = 0;
    quint64 targetInode = 0;
    qint64 targetSize = -1;
    qint64 targetMtimeNs = 0;
    // The number of names of the directory entry's file; not part of the identity.
    quint64 links = 0;

    static FileStamp of(const QString &path);

    bool isValid() const { return size >= 0; }
    // The size of the file's content: of the file a link points to, for a link.
    qint64 contentSize() const { return targetSize >= 0 ? targetSize : size; }
    bool operator==(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs
               && targetDevice == o.targetDevice && targetInode == o.targetInode && targetSize == o.targetSize
               && targetMtimeNs == o.targetMtimeNs;
    }
};
