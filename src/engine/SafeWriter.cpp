#include "engine/CompressionEngine.h"

#include "codecs/ImageCodecs.h"
#include "codecs/MetadataStore.h"
#include "codecs/WriteErrors.h"
#include "engine/CompressionCache.h"
#include "engine/CompressionSettings.h"
#include "engine/MetadataBackup.h"
#include "engine/OutputMark.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "engine/SafeWriter.h"
#include "platform/FileSwap.h"
#include "platform/FileSync.h"
#include "platform/SourceFile.h"

#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

using safewriter::Step;

std::atomic<safewriter::StepHook> g_stepHook{nullptr};

bool failsAt(Step step)
{
    const safewriter::StepHook hook = g_stepHook.load(std::memory_order_relaxed);
    return hook && hook(step);
}

const QLatin1String kTempSuffix(".qvtmp");
const QLatin1String kBackupSuffix(".qvorig");
const QStringList kOutputFormats = {QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("webp"),
                                    QStringLiteral("heic"), QStringLiteral("avif")};

// The longest file name, in bytes, that APFS, HFS+ and the usual Linux file systems take.
constexpr qsizetype kNameMax = 255;
constexpr int kNameHashDigits = 16;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

qsizetype nameBytes(const QString &name)
{
    return native(name).size();
}

// The longest start of text whose file-system form has at most maxBytes bytes; never splits a
// character.
QString cutToBytes(const QString &text, qsizetype maxBytes)
{
    QString cut = text;
    while (!cut.isEmpty() && nameBytes(cut) > maxBytes)
        cut.chop(cut.size() >= 2 && cut.back().isLowSurrogate() && cut.at(cut.size() - 2).isHighSurrogate() ? 2 : 1);
    return cut;
}

// base + tail, with base cut so that the name fits the limit. *cut tells whether it had to be.
QString fittedName(const QString &base, const QString &tail, bool *cut = nullptr)
{
    const bool fits = nameBytes(base + tail) <= kNameMax;
    if (cut)
        *cut = !fits;
    return fits ? base + tail : cutToBytes(base, kNameMax - nameBytes(tail)) + tail;
}

// The name of an output's temporary file or backup: "<name><suffix>" where that fits the name
// limit, else "<start of name>~<hash of name>.<format><suffix>", which still ends like the
// output so that the metadata code knows the format.
QString leftoverName(const QString &outputName, QLatin1String suffix)
{
    if (nameBytes(outputName + suffix) <= kNameMax)
        return outputName + suffix;
    const qsizetype dot = outputName.lastIndexOf(QLatin1Char('.'));
    const QString format = dot > 0 ? outputName.mid(dot) : QString();
    const QString stem = dot > 0 ? outputName.left(dot) : outputName;
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(native(outputName), QCryptographicHash::Sha256).toHex().left(kNameHashDigits));
    return fittedName(stem, QLatin1Char('~') + hash + format + suffix);
}

QString leftoverPath(const QString &outputPath, QLatin1String suffix)
{
    const QFileInfo info(outputPath);
    return info.path() + QLatin1Char('/') + leftoverName(info.fileName(), suffix);
}

QString tempPathOf(const QString &outputPath)
{
    return leftoverPath(outputPath, kTempSuffix);
}

QString backupPathOf(const QString &outputPath)
{
    return leftoverPath(outputPath, kBackupSuffix);
}

// Whether a leftover's name has the shortened form; only its output's name tells which output.
bool isShortenedLeftover(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral("~[0-9a-f]{%1}\\.(%2)\\.(qvtmp|qvorig)$")
                                                .arg(kNameHashDigits)
                                                .arg(kOutputFormats.join(QLatin1Char('|'))));
    return pattern.match(fileName).hasMatch();
}

// Whether anything, even a dangling symlink, stands at the path.
bool entryExists(const QString &path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

void removeEntry(const QString &path)
{
    ::unlink(native(path).constData());
}

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The identity of an output path for reservations: the canonical form of its folder (the
// nearest existing ancestor resolved, the rest appended) and its own name. Two paths with one
// key share their temporary file and their rename target.
QString reservationKey(const QString &path)
{
    const QString clean = cleanAbsolute(path);
    QString existing = QFileInfo(clean).path();
    QString rest = QFileInfo(clean).fileName();
    for (;;) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty())
            return QDir::cleanPath(canonical + QLatin1Char('/') + rest);
        const QFileInfo up(existing);
        if (up.path() == existing)
            return clean;
        rest = up.fileName() + QLatin1Char('/') + rest;
        existing = up.path();
    }
}

QString contentHash(const QString &path)
{
    const std::atomic_bool never{false};
    return CompressionCache::computeFileHash(path, never);
}

// The mark of the file at path while the file still holds the content the mark records.
OutputMark soundMark(const QString &path)
{
    SourceFile file;
    if (!file.open(path, false))
        return {};
    const OutputMark mark = OutputMark::readFrom(file);
    const std::atomic_bool never{false};
    if (!mark.isValid() || CompressionCache::computeFileHash(file, never) != mark.contentHash)
        return {};
    return mark;
}

bool sameEntry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A source was being swapped with its new output: "<out>.qvtmp", the output and the backup
// "<out>.qvorig" (a second name of the file the swap replaces) all stand. Which side of the swap
// the kill left tells the backup: still the output's file, nothing was swapped; the temporary
// file's, the source came out unchanged, unless it was rewritten in place after its check. Is it
// neither, another program saved the source anew just around the swap, and the output's mark
// tells whether the new file went in (then the saved file is put back) or not. What is left
// over goes.
void settleSwap(const QString &outputPath, const QString &tempPath, const QString &backupPath,
                const struct stat &outStat, const struct stat &tempStat, const struct stat &backupStat)
{
    const QByteArray out = native(outputPath);
    const QByteArray temp = native(tempPath);
    bool putBack = false;
    if (sameEntry(outStat, backupStat)) {
        putBack = false;
    } else if (sameEntry(tempStat, backupStat)) {
        const OutputMark mark = soundMark(outputPath);
        putBack = mark.isValid() && mark.sourceHash != contentHash(tempPath);
    } else {
        const OutputMark outMark = soundMark(outputPath);
        const OutputMark tempMark = soundMark(tempPath);
        putBack = outMark.isValid() && (!tempMark.isValid() || outMark.sourceHash == contentHash(backupPath));
    }
    if (putBack)
        ::rename(temp.constData(), out.constData());
    ::unlink(native(backupPath).constData());
}

// An interrupted write leaves "<out>.qvorig" and "<out>.qvtmp" behind. A backup whose output is
// missing, or empty (never a finished output), holds the only complete copy of the previous file
// and is put back; beside an output it is a link to it or the version the output replaced, and
// goes, once a swap it took part in is settled. A temporary file is never complete before its
// rename, so it goes too. Only for paths no running write of this batch holds.
void recoverOrphans(const QString &outputPath)
{
    const QByteArray out = native(outputPath);
    const QString backupPath = backupPathOf(outputPath);
    const QString tempPath = tempPathOf(outputPath);
    const QByteArray backup = native(backupPath);
    struct stat backupStat;
    if (::lstat(backup.constData(), &backupStat) == 0) {
        struct stat outStat;
        struct stat tempStat;
        const bool outputMissing = ::lstat(out.constData(), &outStat) != 0 && errno == ENOENT;
        const bool outputEmpty = !outputMissing && S_ISREG(outStat.st_mode) && outStat.st_size == 0
                                 && outStat.st_ino != backupStat.st_ino;
        const bool backupComplete = S_ISREG(backupStat.st_mode) || S_ISLNK(backupStat.st_mode);
        if (!outputMissing && !outputEmpty && ::lstat(native(tempPath).constData(), &tempStat) == 0) {
            settleSwap(outputPath, tempPath, backupPath, outStat, tempStat, backupStat);
        } else if ((outputMissing || outputEmpty) && backupComplete) {
            if (::rename(backup.constData(), out.constData()) == 0)
                platform::syncDirectory(QFileInfo(outputPath).path());
        } else {
            ::unlink(backup.constData());
        }
    }
    removeEntry(tempPath);
}

// The output a leftover name belongs to, when it is one the writer makes: "<base>.<format>"
// followed by ".qvtmp" or ".qvorig", for a format the engine writes; otherwise empty.
QString outputOfLeftover(const QString &fileName)
{
    QString output;
    if (fileName.endsWith(kTempSuffix))
        output = fileName.chopped(kTempSuffix.size());
    else if (fileName.endsWith(kBackupSuffix))
        output = fileName.chopped(kBackupSuffix.size());
    const qsizetype dot = output.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || !kOutputFormats.contains(output.mid(dot + 1)))
        return {};
    return output;
}

bool isReserved(const QSet<QString> &reserved, const QString &path)
{
    return reserved.contains(reservationKey(path));
}

// First "dir/base (n).fmt", n = 1, 2, ..., that is neither reserved nor present.
QString uniqueOutputPath(const QString &dir, const QString &base, const QString &format,
                         const QSet<QString> &reserved)
{
    for (int n = 1;; ++n) {
        const QString candidate = dir + QLatin1Char('/') + fittedName(base, QStringLiteral(" (%1).").arg(n) + format);
        if (isReserved(reserved, candidate))
            continue;
        recoverOrphans(candidate);
        if (!entryExists(candidate))
            return candidate;
    }
}

// The source's folder below the root, mirrored below the output folder; the output folder
// itself when the source is not below the root or the result would leave the output folder.
QString mirroredDirectory(const QString &outputDir, const QString &sourcePath, const QString &root)
{
    const QString cleanRoot = cleanAbsolute(root);
    const QString sourceDir = QDir::cleanPath(QFileInfo(sourcePath).absolutePath());
    QString relative;
    if (sourceDir != cleanRoot) {
        const QString prefix = cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
        if (!sourceDir.startsWith(prefix))
            return outputDir;
        relative = sourceDir.mid(prefix.size());
    }
    if (relative.isEmpty())
        return outputDir;
    if (relative.split(QLatin1Char('/')).contains(QLatin1String("..")) || QDir::isAbsolutePath(relative))
        return outputDir;
    const QString mirrored = QDir::cleanPath(outputDir + QLatin1Char('/') + relative);
    const QString outPrefix = outputDir.endsWith(QLatin1Char('/')) ? outputDir : outputDir + QLatin1Char('/');
    return mirrored.startsWith(outPrefix) ? mirrored : outputDir;
}

enum class FileWrite { Ok, OpenFailed, Incomplete };

// False with *error set when not every byte could be written.
bool writeFully(int fd, const char *data, qint64 size, int *error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing is a full disk.
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Writes data to a file opened with openFlags added to O_WRONLY; *error tells why not. `observed`
// passes the hook points of the first write of the temporary file.
FileWrite writeBytes(const QString &path, const QByteArray &data, int openFlags, bool observed, int *error)
{
    if (observed && failsAt(Step::CreateTemp)) {
        *error = errno = EIO;
        return FileWrite::OpenFailed;
    }
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | openFlags, 0666);
    if (fd < 0) {
        *error = errno;
        return FileWrite::OpenFailed;
    }
    // In two halves, so that a test can stop the sequence with half of the data written.
    const qint64 half = data.size() / 2;
    bool ok = writeFully(fd, data.constData(), half, error);
    if (ok && observed && failsAt(Step::WriteData)) {
        *error = EIO;
        ok = false;
    }
    ok = ok && writeFully(fd, data.constData() + half, data.size() - half, error);
    if (::close(fd) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    return ok ? FileWrite::Ok : FileWrite::Incomplete;
}

// Forces the temporary file to storage, giving it first the permission bits of the file it
// replaces (mode < 0: a new file keeps the default bits) and, when a mark is given, that mark
// with the hash of the file's content; *marked tells whether the file system kept it. *error
// tells why it failed.
bool finishTemp(const QString &path, int mode, OutputMark *mark, bool *marked, int *error)
{
    *marked = false;
    SourceFile file;
    if (!file.open(path, false)) {
        *error = file.errorCode() != 0 ? file.errorCode() : EIO;
        return false;
    }
    if (mode >= 0)
        ::fchmod(file.handle(), mode_t(mode));
    if (mark) {
        const std::atomic_bool never{false};
        mark->contentHash = CompressionCache::computeFileHash(file, never);
        *marked = !mark->contentHash.isEmpty() && mark->writeTo(file.handle());
    }
    if (!platform::syncFileToStorage(file.handle())) {
        *error = errno;
        return false;
    }
    return true;
}

// The permission bits of the file at path, or -1 when there is none.
int permissionBits(const QString &path)
{
    struct stat st;
    if (::stat(native(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// The previous output waits as a hard link (or, where the file system has none, a copy) until
// the new file is in place: the output path itself is never empty.
bool makeBackup(const QString &outputPath, const QString &backupPath)
{
    // A symbolic link is backed up as itself, never as the file it points to.
    if (::linkat(AT_FDCWD, native(outputPath).constData(), AT_FDCWD, native(backupPath).constData(), 0) == 0)
        return true;
    return QFile::copy(outputPath, backupPath);
}

bool isPng(const QString &format)
{
    return format.compare(QLatin1String("png"), Qt::CaseInsensitive) == 0;
}

// The keep-or-strip part of the metadata policy, shared by the first pass and the source fallback.
// A failed rewrite of the file is noted in *writeError; what of the source's metadata could not be
// kept replaces *leftOut.
void applyKeepOrStrip(const QString &source, const QString &temp, const QString &format, const SettingsSnapshot &s,
                      QString *writeError, QStringList *leftOut)
{
    leftOut->clear();
    if (s.keepMetadata) {
        ImageCodecs::copyMetadataSelective(source, temp, s.keepDateTime, s.keepCamera, s.keepGPS, s.keepCopyright,
                                           writeError, leftOut);
    } else {
        ImageCodecs::stripMetadata(temp, writeError);
        if (isPng(format) && writeError->isEmpty())
            ImageCodecs::stripPngTextChunks(temp, writeError);
    }
}

// Whether applying the policy to the source itself changes nothing it holds.
bool policyKeepsEverything(const SettingsSnapshot &s)
{
    return s.keepMetadata && s.keepDateTime && s.keepCamera && s.keepGPS && s.keepCopyright && !s.stripColorProfiles;
}

bool sameMetadata(const MetadataBlobs &a, const MetadataBlobs &b)
{
    return a.exif == b.exif && a.iptc == b.iptc && a.xmp == b.xmp && a.icc == b.icc;
}

bool readWholeFile(const QString &path, QByteArray *bytes)
{
    SourceFile file;
    if (!file.open(path))
        return false;
    const qint64 size = file.size();
    return file.readAll(bytes) && !bytes->isEmpty() && bytes->size() == size;
}

// Why a step of the write failed, for its message: a removed output folder is named as such,
// whatever error the step met first.
QString causeOf(int error, const QString &dirPath)
{
    if (!entryExists(dirPath))
        return CompressionEngine::tr("the folder no longer exists");
    return writeErrorCause(error);
}

enum class Publish { Done, Changed, BackupFailed, MoveFailed };
struct Published
{
    Publish outcome = Publish::Done;
    int error = 0;
};

Published failedWith(Publish outcome)
{
    return {outcome, errno};
}

// Puts the previous file back from its backup, unless a new file took its free name meanwhile.
void putBack(const QString &backup, const QString &out)
{
    if (platform::renameWithoutReplacing(backup, out) != platform::SwapResult::Done)
        removeEntry(backup);
}

// Puts the new file over its source while the source is still the file the batch encoded: as it
// was stamped before the encoding, with the content then hashed. Where the file system can, the
// two change places in one step, and the file that came out is checked against the stamp and the
// hash; one that changed is the user's newer version and goes back. Elsewhere the source steps
// aside as the backup first, is checked there, and the new file takes the free name: for that
// moment the path is empty. The backup is left to the caller.
Published publishOverSource(const QString &temp, const QString &out, const QString &backup,
                            const FileStamp &before, const QString &sourceHash, bool marked)
{
    const FileStamp ours = FileStamp::of(temp);
    const auto unchanged = [&](const QString &path) {
        return FileStamp::of(path) == before && contentHash(path) == sourceHash;
    };
    // Only a marked output is swapped: its mark tells a recovery which side of the swap a kill left.
    bool swap = marked && !failsAt(Step::Exchange);
    removeEntry(backup);
    if (swap) {
        // The source keeps a second name while the two change places.
        if (failsAt(Step::LinkBackup))
            return {Publish::BackupFailed, EIO};
        if (::linkat(AT_FDCWD, native(out).constData(), AT_FDCWD, native(backup).constData(), 0) != 0) {
            if (errno == ENOENT)
                return {Publish::Changed};
            swap = false; // no hard links here
        }
    }
    if (swap) {
        if (failsAt(Step::Rename)) {
            removeEntry(backup);
            return {Publish::MoveFailed, EIO};
        }
        switch (platform::swapEntries(temp, out)) {
        case platform::SwapResult::Done:
            break;
        case platform::SwapResult::Unsupported:
            swap = false;
            removeEntry(backup);
            break;
        case platform::SwapResult::Failed: {
            const Published failed = failedWith(errno == ENOENT ? Publish::Changed : Publish::MoveFailed);
            removeEntry(backup);
            return failed;
        }
        }
    }
    if (swap) {
        failsAt(Step::Swapped);
        // Saved anew over the new file just after the swap: that version stays.
        if (FileStamp::of(out) != ours) {
            removeEntry(temp);
            removeEntry(backup);
            return {Publish::Changed};
        }
        if (!unchanged(temp)) {
            platform::swapEntries(temp, out);
            // A save in between went to the temporary name: it goes back where it belongs.
            if (FileStamp::of(temp) != ours)
                platform::swapEntries(temp, out);
            removeEntry(temp);
            removeEntry(backup);
            return {Publish::Changed};
        }
        // The source, still named by the backup.
        removeEntry(temp);
        return {};
    }

    if (failsAt(Step::LinkBackup))
        return {Publish::BackupFailed, EIO};
    if (::rename(native(out).constData(), native(backup).constData()) != 0)
        return failedWith(errno == ENOENT ? Publish::Changed : Publish::BackupFailed);
    if (failsAt(Step::Rename)) {
        putBack(backup, out);
        return {Publish::MoveFailed, EIO};
    }
    if (!unchanged(backup)) {
        putBack(backup, out);
        removeEntry(temp);
        return {Publish::Changed};
    }
    platform::SwapResult moved = platform::renameWithoutReplacing(temp, out);
    // Neither a rename that keeps a file nor hard links: the plain rename into the free name.
    if (moved == platform::SwapResult::Unsupported)
        moved = ::rename(native(temp).constData(), native(out).constData()) == 0 ? platform::SwapResult::Done
                                                                                 : platform::SwapResult::Failed;
    if (moved != platform::SwapResult::Done) {
        const Published failed = failedWith(errno == EEXIST ? Publish::Changed : Publish::MoveFailed);
        // A file saved into the free name meanwhile is the newest version and stays.
        if (failed.outcome == Publish::Changed)
            removeEntry(backup);
        else
            putBack(backup, out);
        removeEntry(temp);
        return failed;
    }
    failsAt(Step::Swapped);
    return {};
}

} // namespace

bool CompressionEngine::applyMetadataPolicy(const QString &source, const QString &path, const QString &format,
                                            const SettingsSnapshot &snapshot, bool orientationBaked,
                                            MetadataStore *store, const std::function<QString()> &sourceHash,
                                            const std::function<bool()> &rewriteFailed, QString *writeError,
                                            QStringList *leftOut)
{
    applyKeepOrStrip(source, path, format, snapshot, writeError, leftOut);
    if (rewriteFailed())
        return false;
    if (snapshot.keepMetadata && store && ImageCodecs::serializeMetadata(path).isEmpty()) {
        const MetadataRecord record = store->retrieve(sourceHash());
        if (!record.fileHash.isEmpty()) {
            ImageCodecs::restoreMetadata(path, MetadataBlobs{record.exif, record.iptc, record.xmp, record.icc},
                                         writeError);
            if (writeError->isEmpty()
                && !(snapshot.keepDateTime && snapshot.keepCamera && snapshot.keepGPS && snapshot.keepCopyright))
                ImageCodecs::copyMetadataSelective(path, path, snapshot.keepDateTime, snapshot.keepCamera,
                                                   snapshot.keepGPS, snapshot.keepCopyright, writeError);
            if (rewriteFailed())
                return false;
        }
    }
    if (snapshot.stripColorProfiles)
        ImageCodecs::stripColorProfiles(path, writeError);
    if (orientationBaked && writeError->isEmpty())
        ImageCodecs::resetOrientation(path, writeError);
    return !rewriteFailed();
}

namespace {

// The smallest picture each output format encodes, made once per format: the file the estimates
// apply the metadata policy to.
QByteArray minimalEncoding(const QString &format)
{
    static QMutex mutex;
    static QHash<QString, QByteArray> encodings;
    QMutexLocker lock(&mutex);
    const auto found = encodings.constFind(format);
    if (found != encodings.cend())
        return found.value();
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(QColor(128, 128, 128));
    const QByteArray bytes = CompressionEngine::encodeImage(picture, format, 90);
    encodings.insert(format, bytes);
    return bytes;
}

// The growth of a minimal encoding of `format` under the snapshot's metadata policy.
qint64 policyGrowth(const QString &source, const QString &format, const SettingsSnapshot &snapshot)
{
    const QByteArray encoding = minimalEncoding(format);
    if (encoding.isEmpty())
        return 0;
    // Named like the output: the metadata code tells PNG targets by their suffix.
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/tndr_meta_XXXXXX.") + format);
    if (!file.open() || file.write(encoding) != encoding.size() || !file.flush())
        return 0;
    QString writeError;
    QStringList leftOut;
    const bool applied = CompressionEngine::applyMetadataPolicy(
        source, file.fileName(), format, snapshot, false, nullptr, [] { return QString(); },
        [&writeError] { return !writeError.isEmpty(); }, &writeError, &leftOut);
    return applied ? QFileInfo(file.fileName()).size() - encoding.size() : 0;
}

} // namespace

qint64 CompressionEngine::keptMetadataSize(const QString &sourcePath, const QString &format,
                                           const SettingsSnapshot &snapshot, bool sourceBytesKept)
{
    const qint64 grown = policyGrowth(sourcePath, format, snapshot);
    if (!sourceBytesKept)
        return grown;
    if (policyKeepsEverything(snapshot))
        return 0;
    SettingsSnapshot everything = snapshot;
    everything.keepMetadata = everything.keepDateTime = everything.keepCamera = everything.keepGPS
        = everything.keepCopyright = true;
    everything.stripColorProfiles = false;
    return grown - policyGrowth(sourcePath, format, everything);
}

CompressionEngine::FileStamp CompressionEngine::stampOf(const QString &path)
{
    return FileStamp::of(path);
}

namespace safewriter {

void setStepHook(StepHook hook)
{
    g_stepHook.store(hook, std::memory_order_relaxed);
}

} // namespace safewriter

void CompressionEngine::resetOutputReservations(const QStringList &batchSourcePaths)
{
    QMutexLocker lock(&m_outputMutex);
    m_reservedOutputs.clear();
    m_batchSources.clear();
    for (const QString &path : batchSourcePaths) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty())
            m_batchSources.insert(canonical);
    }
}

bool CompressionEngine::reserveCachedOutput(const QString &outputPath)
{
    QMutexLocker lock(&m_outputMutex);
    const QString key = reservationKey(outputPath);
    if (m_reservedOutputs.contains(key))
        return false;
    m_reservedOutputs.insert(key);
    return true;
}

namespace {

// The folder an item's output goes to.
QString outputDirectory(const QString &sourcePath, const SettingsSnapshot &snapshot, const QString &sourceRoot)
{
    QString dir = QDir::cleanPath(QFileInfo(sourcePath).absolutePath());
    if (!snapshot.convertToSourceFolder && !snapshot.outputDir.isEmpty()) {
        dir = cleanAbsolute(snapshot.outputDir);
        // Mirroring applies only below the output folder: next to the source it would nest the
        // structure inside the source's own folder.
        const QString root = snapshot.rootFolder.isEmpty() ? sourceRoot : snapshot.rootFolder;
        if (snapshot.keepFolderStructure && !root.isEmpty())
            dir = mirroredDirectory(dir, sourcePath, root);
    }
    return dir;
}

} // namespace

void CompressionEngine::recoverLeftovers(const BatchJob &job)
{
    QSet<QString> folders;
    for (const WorkItem &work : job.work)
        folders.insert(outputDirectory(work.sourcePath, job.snapshot, work.sourceRoot));
    for (const QString &folder : std::as_const(folders)) {
        const QDir dir(folder);
        const QStringList names = dir.entryList({QStringLiteral("*") + kTempSuffix, QStringLiteral("*") + kBackupSuffix},
                                                QDir::Files | QDir::Hidden | QDir::System);
        if (names.isEmpty())
            continue;
        // A shortened leftover names its output only through a hash: the outputs whose own
        // leftover names are shortened are looked up by those names.
        QHash<QString, QString> outputOfShortened;
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            for (const QLatin1String suffix : {kTempSuffix, kBackupSuffix}) {
                const QString leftover = leftoverName(name, suffix);
                if (leftover != name + suffix)
                    outputOfShortened.insert(leftover, name);
            }
        }
        for (const QString &name : names) {
            const QString path = folder + QLatin1Char('/') + name;
            struct stat st;
            // Only the writer's own kind of file: a regular file under a name it makes.
            if (::lstat(native(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (outputOfShortened.contains(name)) {
                recoverOrphans(folder + QLatin1Char('/') + outputOfShortened.value(name));
            } else if (isShortenedLeftover(name)) {
                // Its output is gone and its name is unknown: a temporary file is never complete
                // and goes, a backup stays until its output is written again.
                if (name.endsWith(kTempSuffix))
                    removeEntry(path);
            } else if (const QString output = outputOfLeftover(name); !output.isEmpty()) {
                recoverOrphans(folder + QLatin1Char('/') + output);
            }
        }
    }
}

QString CompressionEngine::outputPathForSource(const QString &sourcePath, const QString &format,
                                               const SettingsSnapshot &snapshot, const QString &sourceRoot)
{
    // A source that a killed batch left as "<source>.qvorig", while it was replaced, is put back
    // first: it is the source, and the output's place when it replaces it. No other item's write
    // of this batch ever holds that name.
    if (!isReserved(m_reservedOutputs, sourcePath))
        recoverOrphans(cleanAbsolute(sourcePath));
    const QFileInfo source(sourcePath);
    const QString base = source.completeBaseName();
    const QString dir = outputDirectory(sourcePath, snapshot, sourceRoot);

    const QString sourceCanonical = source.canonicalFilePath();
    auto isSource = [&](const QString &path) {
        return !sourceCanonical.isEmpty() && QFileInfo(path).canonicalFilePath() == sourceCanonical;
    };
    auto reserve = [&](const QString &path) {
        m_reservedOutputs.insert(reservationKey(path));
        return path;
    };
    auto numbered = [&] { return reserve(uniqueOutputPath(dir, base, format, m_reservedOutputs)); };

    // Every name fits the file-name limit: a base too long for it is cut. A cut name is another
    // source's as well as this one's, so a file already there is never replaced.
    bool cut = false;
    QString candidate = dir + QLatin1Char('/') + fittedName(base, QLatin1Char('.') + format, &cut);
    if (!snapshot.convertToSourceFolder && entryExists(candidate) && isSource(candidate))
        candidate = dir + QLatin1Char('/') + fittedName(base, QStringLiteral("_compressed.") + format, &cut);

    if (isReserved(m_reservedOutputs, candidate))
        return numbered();
    recoverOrphans(candidate);
    if (!entryExists(candidate))
        return reserve(candidate);
    if (isSource(candidate))
        return reserve(candidate);
    if (cut || !snapshot.overwriteExisting || m_batchSources.contains(QFileInfo(candidate).canonicalFilePath()))
        return numbered();
    return reserve(candidate);
}

CompressionEngine::WriteResult CompressionEngine::writeOne(const EncodeResult &result, const SettingsSnapshot &snapshot,
                                                           const QString &sourceRoot)
{
    WriteResult w;
    w.originalSize = result.originalSize;
    const QString &source = result.sourcePath;

    QString out;
    {
        QMutexLocker lock(&m_outputMutex);
        out = outputPathForSource(source, result.format, snapshot, sourceRoot);
    }
    // Without its source the output could neither carry the source's metadata nor replace it.
    // Checked after the path choice, which puts back a source left as "<source>.qvorig".
    if (!QFileInfo::exists(source)) {
        w.error = tr("Cannot read source file");
        return w;
    }
    const QString dirPath = QFileInfo(out).path();
    QDir().mkpath(dirPath);
    failsAt(Step::Begin);

    // The hash of the content encoded, when the batch took it; else the content now.
    QString sourceHash = result.sourceHash;
    bool hashed = !sourceHash.isEmpty();
    auto sourceFileHash = [&] {
        if (!hashed) {
            const std::atomic_bool never{false};
            sourceHash = CompressionCache::computeFileHash(source, never);
            hashed = true;
        }
        return sourceHash;
    };
    const QString sourceCanonical = QFileInfo(source).canonicalFilePath();
    const bool replacesSource = QFileInfo(out).canonicalFilePath() == sourceCanonical;
    // The swap puts the output where the link is; the file the link points to stays as it was.
    const bool replacesLink = replacesSource && QFileInfo(out).isSymLink();
    // Only a source known as the batch found it may be replaced: without its stamp and its hash an
    // editor's newer version could not be told from it.
    if (replacesSource && (!result.sourceStamp.isValid() || result.sourceHash.isEmpty())) {
        w.error = tr("The file changed while it was compressed");
        return w;
    }
    // The queue's backup task may still be waiting: the source gets its backup before it goes.
    if (replacesSource)
        backupMetadataIfMissing(m_metadataStore, source, sourceFileHash());

    const QString temp = tempPathOf(out);
    auto fail = [&](const QString &message, const QString &cause) {
        removeEntry(temp);
        w.error = message.arg(out, cause);
        return w;
    };
    auto changed = [&] {
        removeEntry(temp);
        w.error = tr("The file changed while it was compressed");
        return w;
    };

    // Exclusive creation: a planted symlink or hard link at the temporary name is never followed.
    removeEntry(temp);
    int error = 0;
    switch (writeBytes(temp, result.data, O_CREAT | O_EXCL, true, &error)) {
    case FileWrite::OpenFailed:
        w.error = tr("Cannot write to %1: %2").arg(out, causeOf(error, dirPath));
        return w;
    case FileWrite::Incomplete:
        return fail(tr("Failed to write complete file to %1: %2"), causeOf(error, dirPath));
    case FileWrite::Ok:
        break;
    }

    failsAt(Step::ApplyMetadata);
    // Each metadata step rewrites the temporary file; one that could not write it completely
    // (a full disk) leaves a file that must never be published.
    QString writeError;
    QStringList leftOut;
    const auto rewriteFailed = [&] {
        if (writeError.isEmpty() && failsAt(Step::RewriteMetadata))
            writeError = writeErrorCause(EIO);
        return !writeError.isEmpty();
    };
    const auto metadataCause = [&] { return entryExists(dirPath) ? writeError : causeOf(ENOENT, dirPath); };
    if (!applyMetadataPolicy(source, temp, result.format, snapshot, result.orientationBaked, m_metadataStore,
                             sourceFileHash, rewriteFailed, &writeError, &leftOut))
        return fail(tr("Failed to write complete file to %1: %2"), metadataCause());

    if (result.keepOriginalIfBigger && QFileInfo(temp).size() > result.originalSize) {
        QByteArray sourceBytes;
        if (readWholeFile(source, &sourceBytes)) {
            switch (writeBytes(temp, sourceBytes, O_TRUNC, false, &error)) {
            case FileWrite::OpenFailed:
                break;
            case FileWrite::Incomplete:
                return fail(tr("Failed to write complete file to %1: %2"), causeOf(error, dirPath));
            case FileWrite::Ok:
                // A policy that keeps everything leaves the source's bytes as they are: rewriting
                // them could only make them larger (Exiv2 writes a comment back a byte longer).
                if (policyKeepsEverything(snapshot))
                    break;
                applyKeepOrStrip(source, temp, result.format, snapshot, &writeError, &leftOut);
                if (snapshot.stripColorProfiles && writeError.isEmpty())
                    ImageCodecs::stripColorProfiles(temp, &writeError);
                if (rewriteFailed())
                    return fail(tr("Failed to write complete file to %1: %2"), metadataCause());
                // When the policy took nothing away yet the rewrite grew the file, the source's
                // own bytes are the same file, only smaller.
                if (QFileInfo(temp).size() > result.originalSize
                    && sameMetadata(ImageCodecs::serializeMetadata(temp), ImageCodecs::serializeMetadata(source))
                    && writeBytes(temp, sourceBytes, O_TRUNC, false, &error) == FileWrite::Incomplete)
                    return fail(tr("Failed to write complete file to %1: %2"), causeOf(error, dirPath));
                break;
            }
        }
    }

    // An output written over its source carries the mark that makes it known as this program's
    // own, with or without the cache.
    OutputMark mark;
    if (replacesSource) {
        mark.settingsHash = CompressionCache::computeSettingsHash(snapshot);
        mark.sourceHash = result.sourceHash;
        mark.originalSize = result.originalSize;
    }
    bool marked = false;
    if (failsAt(Step::SyncTemp))
        return fail(tr("Failed to flush %1 to disk: %2"), causeOf(EIO, dirPath));
    if (!finishTemp(temp, permissionBits(out), replacesSource ? &mark : nullptr, &marked, &error))
        return fail(tr("Failed to flush %1 to disk: %2"), causeOf(error, dirPath));

    const QString backup = backupPathOf(out);
    bool haveBackup = false;
    bool splitsHardLink = false;
    if (replacesSource) {
        // Checked as late as it can be, and again on the file the swap takes out: a source that an
        // editor saved anew (or that went) since the batch looked at it is the user's newer
        // version, never replaced by an older picture.
        const FileStamp before = FileStamp::of(out);
        if (!before.isValid() || before != result.sourceStamp)
            return changed();
        splitsHardLink = !replacesLink && (before.links > 1 || result.linkedInBatch);
        const Published published = publishOverSource(temp, out, backup, before, result.sourceHash, marked);
        switch (published.outcome) {
        case Publish::Done:
            haveBackup = true;
            break;
        case Publish::Changed:
            return changed();
        case Publish::BackupFailed:
            return fail(tr("Cannot create backup of %1: %2"), causeOf(published.error, dirPath));
        case Publish::MoveFailed:
            return fail(tr("Cannot move temp file to %1: %2"), causeOf(published.error, dirPath));
        }
    } else {
        // The output carries nothing of a source changed since it was encoded.
        if (result.sourceStamp.isValid() && FileStamp::of(source) != result.sourceStamp)
            return changed();
        // rename(2) replaces the output atomically: at every moment the output path holds either
        // the complete previous file or the complete new one.
        if (entryExists(out)) {
            removeEntry(backup);
            if (failsAt(Step::LinkBackup))
                return fail(tr("Cannot create backup of %1: %2"), causeOf(EIO, dirPath));
            if (!makeBackup(out, backup))
                return fail(tr("Cannot create backup of %1: %2"), causeOf(errno, dirPath));
            haveBackup = true;
        }
        const bool renameFails = failsAt(Step::Rename);
        if (renameFails || ::rename(native(temp).constData(), native(out).constData()) != 0) {
            const int renameError = renameFails ? EIO : errno;
            if (haveBackup) {
                if (entryExists(out))
                    removeEntry(backup);
                else
                    ::rename(native(backup).constData(), native(out).constData());
            }
            return fail(tr("Cannot move temp file to %1: %2"), causeOf(renameError, dirPath));
        }
        failsAt(Step::Swapped);
    }
    failsAt(Step::SyncDirectory);
    platform::syncDirectory(dirPath);
    failsAt(Step::RemoveBackup);
    if (haveBackup)
        removeEntry(backup);
    failsAt(Step::Finished);

    w.ok = true;
    w.compressedSize = QFileInfo(out).size();
    w.outputPath = out;
    if (marked)
        w.outputHash = mark.contentHash;
    if (replacesLink)
        leftOut.prepend(tr("The symbolic link was replaced by the compressed file; the file it pointed to is unchanged"));
    if (splitsHardLink)
        leftOut.prepend(tr("Hard link broken: now a separate file"));
    w.note = leftOut.join(QStringLiteral("; "));
    return w;
}
