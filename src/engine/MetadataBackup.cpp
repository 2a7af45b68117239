/*
 * Builds one metadata backup record from a file and hands it to the store. File facts come from
 * the filesystem, dimensions from the image information and the four metadata blocks from the
 * codecs. A checksum over those blocks completes the record.
 */
#include "engine/MetadataBackup.h"

#include "codecs/ImageCodecs.h"
#include "codecs/MetadataStore.h"

#include <QFileInfo>

void backupMetadataIfMissing(MetadataStore *store, const QString &path, const QString &fileHash)
{
    // The store is checked first, so content already backed up is never read again.
    if (!store || fileHash.isEmpty() || store->contains(fileHash))
        return;

    const QFileInfo file(path);
    MetadataRecord record;
    record.path = path;
    record.fileName = file.fileName();
    record.fileHash = fileHash;
    record.fileSize = file.size();
    record.createdAt = file.birthTime();
    record.modifiedAt = file.lastModified();
    const ImageInfo info = ImageCodecs::readImageInfo(path);
    record.width = info.value(QStringLiteral("width")).toInt();
    record.height = info.value(QStringLiteral("height")).toInt();
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(path);
    record.exif = blobs.exif;
    record.iptc = blobs.iptc;
    record.xmp = blobs.xmp;
    record.icc = blobs.icc;
    // The checksum is computed only after all four blocks are set, since it covers each of them.
    record.checksum = MetadataStore::computeChecksum(record.exif, record.iptc, record.xmp, record.icc);
    store->store(record);
}
