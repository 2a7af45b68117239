#include "engine/CompressionEngine.h"

#include "codecs/ImageCodecs.h"
#include "codecs/MetadataStore.h"
#include "platform/SourceFile.h"
#include "engine/CompressionCache.h"
#include "engine/CompressionSettings.h"
#include "engine/MetadataBackup.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "engine/SafeWriter.h"
#include "platform/FileSync.h"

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

// An interrupted swap leaves "<out>.qvorig" and "<out>.qvtmp" behind. A backup whose output is
// missing, or empty (never a finished output), holds the only complete copy of the previous file
// and is put back; one beside an output is a link to it or the version the output replaced, and
// goes. A temporary file is never complete before its rename, so it goes too. Only for paths no
// running write of this batch holds.
void recoverOrphans(const QString &outputPath)
{
    const QByteArray out = native(outputPath);
    const QByteArray backup = native(backupPathOf(outputPath));
    struct stat backupStat;
    if (::lstat(backup.constData(), &backupStat) == 0) {
        struct stat outStat;
        const bool outputMissing = ::lstat(out.constData(), &outStat) != 0 && errno == ENOENT;
        const bool outputEmpty = !outputMissing && S_ISREG(outStat.st_mode) && outStat.st_size == 0
                                 && outStat.st_ino != backupStat.st_ino;
        if ((outputMissing || outputEmpty) && S_ISREG(backupStat.st_mode)) {
            if (::rename(backup.constData(), out.constData()) == 0)
                platform::syncDirectory(QFileInfo(outputPath).path());
        } else {
            ::unlink(backup.constData());
        }
    }
    removeEntry(tempPathOf(outputPath));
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

bool writeFully(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Writes data to a file opened with openFlags added to O_WRONLY. `observed` passes the hook
// points of the first write of the temporary file.
FileWrite writeBytes(const QString &path, const QByteArray &data, int openFlags, bool observed)
{
    if (observed && failsAt(Step::CreateTemp)) {
        errno = EIO;
        return FileWrite::OpenFailed;
    }
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | openFlags, 0666);
    if (fd < 0)
        return FileWrite::OpenFailed;
    // In two halves, so that a test can stop the sequence with half of the data written.
    const qint64 half = data.size() / 2;
    bool ok = writeFully(fd, data.constData(), half);
    if (ok && observed && failsAt(Step::WriteData))
        ok = false;
    ok = ok && writeFully(fd, data.constData() + half, data.size() - half);
    ok = ::close(fd) == 0 && ok;
    return ok ? FileWrite::Ok : FileWrite::Incomplete;
}

// Forces the temporary file to storage, giving it first the permission bits of the file it
// replaces (mode < 0: a new file keeps the default bits).
bool syncToStorage(const QString &path, int mode)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    if (mode >= 0)
        ::fchmod(fd, mode_t(mode));
    const bool ok = platform::syncFileToStorage(fd);
    ::close(fd);
    return ok;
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

// POSIX names the modification time st_mtim, macOS st_mtimespec.
template <typename Stat>
qint64 modificationNs(const Stat &st)
{
    if constexpr (requires { st.st_mtim; })
        return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    else
        return qint64(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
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
    const QByteArray name = native(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return {};
    FileStamp stamp;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    stamp.mtimeNs = modificationNs(st);
    if (S_ISLNK(st.st_mode) && ::stat(name.constData(), &st) == 0) {
        stamp.targetDevice = quint64(st.st_dev);
        stamp.targetInode = quint64(st.st_ino);
        stamp.targetSize = qint64(st.st_size);
        stamp.targetMtimeNs = modificationNs(st);
    }
    return stamp;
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

    QString sourceHash;
    bool hashed = false;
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
    // The queue's backup task may still be waiting: the source gets its backup before it goes.
    if (replacesSource)
        backupMetadataIfMissing(m_metadataStore, source, sourceFileHash());

    const QString temp = tempPathOf(out);
    auto fail = [&](const QString &message) {
        removeEntry(temp);
        w.error = message.arg(out);
        return w;
    };

    // Exclusive creation: a planted symlink or hard link at the temporary name is never followed.
    removeEntry(temp);
    switch (writeBytes(temp, result.data, O_CREAT | O_EXCL, true)) {
    case FileWrite::OpenFailed:
        w.error = tr("Cannot write to %1: %2").arg(out, qt_error_string(errno));
        return w;
    case FileWrite::Incomplete:
        return fail(tr("Failed to write complete file to %1"));
    case FileWrite::Ok:
        break;
    }

    failsAt(Step::ApplyMetadata);
    // Each metadata step rewrites the temporary file; one that could not write it completely
    // (a full disk) leaves a file that must never be published.
    QString writeError;
    QStringList leftOut;
    const auto rewriteFailed = [&] { return !writeError.isEmpty() || failsAt(Step::RewriteMetadata); };
    if (!applyMetadataPolicy(source, temp, result.format, snapshot, result.orientationBaked, m_metadataStore,
                             sourceFileHash, rewriteFailed, &writeError, &leftOut))
        return fail(tr("Failed to write complete file to %1"));

    if (result.keepOriginalIfBigger && QFileInfo(temp).size() > result.originalSize) {
        QByteArray sourceBytes;
        if (readWholeFile(source, &sourceBytes)) {
            switch (writeBytes(temp, sourceBytes, O_TRUNC, false)) {
            case FileWrite::OpenFailed:
                break;
            case FileWrite::Incomplete:
                return fail(tr("Failed to write complete file to %1"));
            case FileWrite::Ok:
                // A policy that keeps everything leaves the source's bytes as they are: rewriting
                // them could only make them larger (Exiv2 writes a comment back a byte longer).
                if (policyKeepsEverything(snapshot))
                    break;
                applyKeepOrStrip(source, temp, result.format, snapshot, &writeError, &leftOut);
                if (snapshot.stripColorProfiles && writeError.isEmpty())
                    ImageCodecs::stripColorProfiles(temp, &writeError);
                if (rewriteFailed())
                    return fail(tr("Failed to write complete file to %1"));
                // When the policy took nothing away yet the rewrite grew the file, the source's
                // own bytes are the same file, only smaller.
                if (QFileInfo(temp).size() > result.originalSize
                    && sameMetadata(ImageCodecs::serializeMetadata(temp), ImageCodecs::serializeMetadata(source))
                    && writeBytes(temp, sourceBytes, O_TRUNC, false) == FileWrite::Incomplete)
                    return fail(tr("Failed to write complete file to %1"));
                break;
            }
        }
    }

    if (failsAt(Step::SyncTemp) || !syncToStorage(temp, permissionBits(out)))
        return fail(tr("Failed to flush %1 to disk"));

    // rename(2) replaces the output atomically: at every moment the output path holds either the
    // complete previous file or the complete new one.
    const QString backup = backupPathOf(out);
    bool haveBackup = false;
    if (entryExists(out)) {
        removeEntry(backup);
        if (failsAt(Step::LinkBackup) || !makeBackup(out, backup))
            return fail(tr("Cannot create backup of %1"));
        haveBackup = true;
    }
    const bool renameFails = failsAt(Step::Rename);
    // Checked as late as it can be: a source that an editor saved anew (or that went) since the
    // coordinator looked at it is the user's newer version, never replaced by an older picture.
    if (replacesSource && result.sourceStamp.isValid() && stampOf(out) != result.sourceStamp) {
        if (haveBackup)
            removeEntry(backup);
        removeEntry(temp);
        w.error = tr("The file changed while it was compressed");
        return w;
    }
    if (renameFails || ::rename(native(temp).constData(), native(out).constData()) != 0) {
        if (haveBackup) {
            if (entryExists(out))
                removeEntry(backup);
            else
                ::rename(native(backup).constData(), native(out).constData());
        }
        return fail(tr("Cannot move temp file to %1"));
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
    if (replacesLink)
        leftOut.prepend(tr("The symbolic link was replaced by the compressed file; the file it pointed to is unchanged"));
    w.note = leftOut.join(QStringLiteral("; "));
    return w;
}
