/*
 * Checks an XML release feed, downloads the chosen disk-image installer into a per-version folder
 * under the application's data location, and installs from it. Control runs from check() through
 * checkFinished and readFeed, which sort the releases, to a HEAD probe (sizeRequestFinished), then
 * download() into a ".part" file that downloadFinished renames into place, and finally install(),
 * which mounts the image, checks the signature, replaces the running bundle and emits exitRequest.
 * Every request goes through send(), which vets redirects, caps sizes and sets a deadline, and
 * records each abort reason as a reply property that replyError turns into text. stateValue
 * changes only through setState, which also rebuilds the QAction. File steps use lstat, O_NOFOLLOW
 * and plainFolders, so no link inside the update folder is followed.
 */
#include "update/UpdateChecker.h"

#include "platform/AppBundle.h"
#include "platform/SystemVersion.h"
#include "platform/UpdateInstall.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMetaMethod>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts every versionToByteArray call from any thread; versionKeyCount reads it, and relaxed
// order is enough for a plain tally.
std::atomic<quint64> keysComputed{0};

// Dynamic property names that send(), feedReadyRead and the deadline timer set on a reply to
// record why it was aborted; replyError reads them back, because an abort alone only yields
// OperationCanceledError.
const char *const RefusedRedirectProperty = "tindrelRefusedRedirect";
const char *const TooLargeProperty = "tindrelTooLarge";
const char *const DeadlineProperty = "tindrelDeadline";
const char *const TooManyRedirectsProperty = "tindrelTooManyRedirects";
const char *const RedirectsProperty = "tindrelRedirects";

// A reply that ended without an error, yet not with a success: Qt 6.4 ends a chain of more than
// two verified redirects that way (status 100, no body), so a loop would pass for an empty reply.
bool endedWithoutSuccess(const QNetworkReply *reply)
{
    // Failed or aborted replies carry an error, so this only catches a NoError reply whose status
    // lies outside 200–299; a missing status attribute counts as success.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return reply->error() == QNetworkReply::NoError && status.isValid()
           && (status.toInt() < 200 || status.toInt() > 299);
}

bool containsBeta(const QString &text)
{
    return text.contains(QLatin1String("beta"), Qt::CaseInsensitive);
}

// Whether release L is newer than the running version C (both may be betas).
bool isNewer(const QString &latest, const QString &current)
{
    // With equal beta-ness, the full five-byte keys are compared. A beta latest needs higher
    // numbers: "2.1 beta 3" beats "2.0" but not "2.1". A release latest wins on equal numbers:
    // "2.1" beats "2.1 beta 3".
    const QByteArray l = versionToByteArray(latest);
    const QByteArray c = versionToByteArray(current);
    const bool latestBeta = containsBeta(latest);
    const bool currentBeta = containsBeta(current);
    if (latestBeta == currentBeta)
        return l > c;
    if (latestBeta)
        return l.left(4) > c.left(4);
    return l.left(4) >= c.left(4);
}

// The installer's file name from the URL's fully decoded path; empty unless it is a plain
// ".dmg" name.
QString installerFileName(const QUrl &url)
{
    // Decoding first makes a %2F a real slash that QFileInfo splits on; e.g. the path
    // "a%2F..%2Fx.dmg" yields "x.dmg".
    const QString name = QFileInfo(url.path(QUrl::FullyDecoded)).fileName();
    // At least one character must come before ".dmg"; a bare ".dmg" is refused.
    if (name.size() <= 4 || !name.endsWith(QLatin1String(".dmg"), Qt::CaseInsensitive))
        return {};
    // Control characters and backslashes can remain inside the last segment after decoding, so any
    // of them empties the name.
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c == QLatin1Char('\\') || c == QLatin1Char('/'))
            return {};
    }
    return name;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

enum class EntryType { Missing, Folder, File, Other };

// What the path itself is; a link counts as Other, whatever it points to.
EntryType entryType(const QString &path, qint64 *size = nullptr)
{
    // lstat describes the link itself, not its target, so a symbolic link to a folder still yields
    // Other.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return EntryType::Missing;
    // size is filled for any entry that exists, not only for files.
    if (size)
        *size = st.st_size;
    if (S_ISDIR(st.st_mode))
        return EntryType::Folder;
    if (S_ISREG(st.st_mode))
        return EntryType::File;
    return EntryType::Other;
}

// Every level from the update folder down to folder must be a real folder, never a link (the
// update folder's own parents are the application's data location). Missing levels are created
// when create is set. False with *error naming the level that is refused.
bool plainFolders(const QString &folder, bool create, QString *error)
{
    // root is the update folder itself, found without creating anything.
    const QString root = QDir::cleanPath(UpdateChecker::updateDir(false).absolutePath());
    QStringList levels;
    // Walks upward from folder to root and collects each level; e.g. <root>/2.1 gives [<root>,
    // <root>/2.1]. A path outside root, including one that climbs out through "..", which
    // cleanPath has already resolved, fails with EACCES before anything is created.
    for (QString level = QDir::cleanPath(folder);; level = QFileInfo(level).path()) {
        // The trailing slash keeps a sibling such as <root>X from passing as inside root.
        if (level != root && !level.startsWith(root + QLatin1Char('/'))) {
            *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), systemError(EACCES));
            return false;
        }
        levels.prepend(level);
        if (level == root)
            break;
    }
    // Only the data location above root is made with mkpath; root and the levels below are made
    // and checked one at a time.
    if (create)
        QDir().mkpath(QFileInfo(root).path());
    for (const QString &level : std::as_const(levels)) {
        EntryType type = entryType(level);
        if (type == EntryType::Missing && create) {
            ::mkdir(QFile::encodeName(level).constData(), 0755);
            type = entryType(level);
        }
        if (type == EntryType::Folder)
            continue;
        // Missing maps to ENOENT, a file to ENOTDIR, and a link or other entry to ELOOP, so the
        // message says why the level was refused.
        const int code = type == EntryType::Missing ? ENOENT : type == EntryType::File ? ENOTDIR : ELOOP;
        *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(level), systemError(code));
        return false;
    }
    return true;
}

// A plain file below plain folders of the update folder; a link is never an installer.
bool isPlainFile(const QString &path, qint64 *size = nullptr)
{
    QString ignored;
    // The folder error is discarded; callers only learn false.
    return !path.isEmpty() && plainFolders(QFileInfo(path).path(), false, &ignored)
           && entryType(path, size) == EntryType::File;
}

} // namespace

quint64 versionKeyCount()
{
    return keysComputed.load(std::memory_order_relaxed);
}

QByteArray versionToByteArray(const QString &version)
{
    keysComputed.fetch_add(1, std::memory_order_relaxed);
    // Five bytes: four numeric parts, then a beta byte that stays 255 for a release, so a release
    // sorts above any beta with the same numbers. E.g. "2.1 beta 3" gives [2,1,0,0,3] and "2.1"
    // gives [2,1,0,0,255].
    QByteArray key(5, 0);
    key[4] = char(255);
    QString text = version;
    static const QRegularExpression beta(QStringLiteral("beta\\s*([0-9]+)"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = beta.match(text);
    if (match.hasMatch()) {
        // Everything from the word beta onward is cut off before the numbers are split.
        text = text.left(match.capturedStart());
        bool ok = false;
        const uint n = match.captured(1).toUInt(&ok);
        const uint number = ok ? n : 0;
        // Beta numbers are capped at 254, so even the highest beta stays below a release's 255.
        key[4] = char(number < 254 ? number : 254);
    }
    const QStringList parts = text.split(QLatin1Char('.'));
    // Parsing stops at the first part that is empty, does not start with a digit, has trailing
    // text or is 256 or more, and later parts stay zero; e.g. "3.x.7" gives [3,0,0,0,255]. A fifth
    // part is ignored.
    for (int i = 0; i < 4 && i < parts.size(); ++i) {
        const QString part = parts.at(i).trimmed();
        bool ok = !part.isEmpty() && part.front().isDigit();
        const uint n = ok ? part.toUInt(&ok) : 0;
        if (!ok || n >= 256)
            break;
        key[i] = char(n);
    }
    return key;
}

// Binary units with one decimal; e.g. 1536 gives "1.5 kB" and 5242880 gives "5.0 MB". Values below
// 1024 are the bare number, and a negative value gives an empty string.
QString sizeString(int bytes)
{
    if (bytes < 0)
        return {};
    if (bytes < 1024)
        return QStringLiteral("%1").arg(bytes);
    if (bytes < 1048576)
        return QStringLiteral("%1 kB").arg(bytes / 1024.0, 0, 'f', 1);
    if (bytes < 1073741824)
        return QStringLiteral("%1 MB").arg(bytes / 1048576.0, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(bytes / 1073741824.0, 0, 'f', 1);
}

UpdateChecker::UpdateChecker(const QUrl &url, QObject *parent)
    : QObject(parent), accessManager(new QNetworkAccessManager(this)), checkUrl(url), action(new QAction(this))
{
    // The access manager and the action are children of the checker; the action stays hidden until
    // updateAction finds a use for it.
    action->setVisible(false);
    // Pairs each state with a short name; Normal has an empty one.
    stateNames = {{Normal, QString()},
                  {Checking, QStringLiteral("checking")},
                  {UpdateAvailable, QStringLiteral("updateFound")},
                  {Downloading, QStringLiteral("downloading")},
                  {InstallAvailable, QStringLiteral("restart")},
                  {Error, QStringLiteral("error")},
                  {UpToDate, QStringLiteral("upToDate")}};
}

UpdateChecker::~UpdateChecker()
{
    // Replies are children of the access manager; keep their signals from reaching a half-destroyed checker.
    for (QNetworkReply *reply : {checkReply, downloadReply, sizeReply}) {
        if (reply)
            disconnect(reply, nullptr, this, nullptr);
    }
}

// versions is sorted highest first by readFeed, so the first entry is the newest listed release;
// each getter here reads one field of it, or a null value when the list is empty.
QString UpdateChecker::latestVersion() const
{
    return versions.isEmpty() ? QString() : versions.first().toMap().value(QStringLiteral("version")).toString();
}

QString UpdateChecker::latestBuild() const
{
    return versions.isEmpty() ? QString() : versions.first().toMap().value(QStringLiteral("build")).toString();
}

QString UpdateChecker::changes() const
{
    return versions.isEmpty() ? QString() : versions.first().toMap().value(QStringLiteral("changes")).toString();
}

QDate UpdateChecker::date() const
{
    return versions.isEmpty() ? QDate() : versions.first().toMap().value(QStringLiteral("date")).toDate();
}

QUrl UpdateChecker::setupUrl() const
{
    if (versions.isEmpty())
        return {};
    const QUrl url = versions.first().toMap().value(QStringLiteral("url")).toUrl();
    // An absolute URL, which is what acceptableInstallerUrl stores, comes back unchanged from
    // resolved().
    return responseUrl.isValid() ? responseUrl.resolved(url) : url;
}

void UpdateChecker::setProxy(const QNetworkProxy &proxy)
{
    accessManager->setProxy(proxy);
}

QString UpdateChecker::osVersion()
{
    const platform::SystemVersion version = platform::systemVersion();
    // Only major and minor are used, e.g. "14.5", so a patch level never affects the min and max
    // tests.
    return QStringLiteral("%1.%2").arg(version.majorVersion).arg(version.minorVersion);
}

bool UpdateChecker::isCompatible(const QString &min, const QString &max)
{
    // With no bounds, the OS version is never looked up.
    if (min.isEmpty() && max.isEmpty())
        return true;
    return isCompatibleWith(versionToByteArray(osVersion()), min, max);
}

// Both bounds are inclusive: an OS key for 14.5 passes min "14.5" and max "14.5". An empty bound
// leaves that side open.
bool UpdateChecker::isCompatibleWith(const QByteArray &os, const QString &min, const QString &max)
{
    if (min.isEmpty() && max.isEmpty())
        return true;
    if (!min.isEmpty() && os < versionToByteArray(min))
        return false;
    if (!max.isEmpty())
        return os <= versionToByteArray(max);
    return true;
}

bool UpdateChecker::isAcceptableVersion(const QString &version)
{
    // Accepts one to five dot-separated groups of up to five digits, optionally followed by
    // "beta", optional spaces and a number, e.g. "2.10.3 beta 4". A slash, "..", or anything else
    // fails, which is what lets the string name a folder.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]{1,5}(\\.[0-9]{1,5}){0,4}( ?beta ?[0-9]{0,5})?\\z"),
                                            QRegularExpression::CaseInsensitiveOption);
    return version.size() <= MaxVersionLength && pattern.match(version).hasMatch();
}

QNetworkRequest UpdateChecker::createRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    // The agent reads e.g. "UpdateChecker (<name> v<version> / Mac / <userId> )", with "[forced]"
    // added on forced checks.
    const QString agent = QStringLiteral("%1%2 v%3 / %4 / %5 )")
                              .arg(forced ? QStringLiteral("UpdateChecker [forced] (") : QStringLiteral("UpdateChecker ("),
                                   QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
                                   QStringLiteral("Mac"), userId);
    request.setRawHeader("User-Agent", agent.toLatin1());
    request.setRawHeader("Allow-Redirect", "true");
    // Redirects are vetted one by one in send(): never less safe, never to another scheme.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // transferTimeoutMs aborts a reply that receives no data for that long.
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

QNetworkReply *UpdateChecker::send(const QUrl &url, const QByteArray &verb, Target target)
{
    // Only "HEAD" makes a head request; any other verb is sent as GET.
    QNetworkReply *reply = verb == "HEAD" ? accessManager->head(createRequest(url)) : accessManager->get(createRequest(url));
    // The reply's own URL already names the target when redirected() arrives: keep the hop's origin.
    auto current = std::make_shared<QUrl>(url);
    connect(reply, &QNetworkReply::redirected, this, [reply, target, current](const QUrl &to) {
        // A loop of redirects ends here with its own reason, not as a reply without a body.
        const int hops = reply->property(RedirectsProperty).toInt() + 1;
        reply->setProperty(RedirectsProperty, hops);
        if (hops > MaxRedirects) {
            reply->setProperty(TooManyRedirectsProperty, true);
            reply->abort();
            return;
        }
        // current holds the previous hop and is shared with this lambda, so each hop is judged
        // against the one before it; e.g. an http feed may go to another http URL, but once a hop
        // is https a later http hop is refused.
        const QUrl next = current->resolved(to);
        // HTTPS targets are always allowed. Plain HTTP is allowed only for the feed, and only
        // while the chain is still HTTP, so installer requests must stay on HTTPS.
        const bool allowed = next.scheme() == QLatin1String("https")
                             || (target == Target::Feed && next.scheme() == QLatin1String("http")
                                 && current->scheme() == QLatin1String("http"));
        if (allowed) {
            *current = next;
            // Under UserVerifiedRedirectPolicy the network layer follows the redirect only after
            // redirectAllowed is emitted.
            emit reply->redirectAllowed();
            return;
        }
        // The refused target is stored so that replyError can name it.
        reply->setProperty(RefusedRedirectProperty, next);
        reply->abort();
    });
    // Bounded reads: the network layer holds at most this much while the receiver takes the
    // bytes as they come; a reply that says or proves it is too large is refused at once.
    reply->setReadBufferSize(ReadBufferBytes);
    const qint64 limit = target == Target::Feed ? MaxFeedBytes : MaxInstallerBytes;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, limit](qint64 received, qint64 total) {
        // total is the announced length and received is the running count; either one over the
        // limit aborts, and a total of -1 (unknown) never trips the check.
        if (received > limit || total > limit) {
            reply->setProperty(TooLargeProperty, true);
            reply->abort();
        }
    });
    // The transfer time-out restarts with every byte: a server trickling them never reaches it.
    const int deadlineMs = target == Target::Installer && verb == "GET" ? installerDeadlineMs : feedDeadlineMs;
    // The timer is a child of the reply, so it is deleted with the reply.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply, deadlineMs] {
        // The deadline is stored in milliseconds; replyError rounds it up to whole seconds.
        reply->setProperty(DeadlineProperty, deadlineMs);
        reply->abort();
    });
    // Stopping on finished keeps a completed reply from being aborted by its timer.
    connect(reply, &QNetworkReply::finished, deadline, &QTimer::stop);
    deadline->start(deadlineMs);
    return reply;
}

void UpdateChecker::dropReply(QNetworkReply *&reply)
{
    if (!reply)
        return;
    QNetworkReply *old = reply;
    // The caller's pointer is cleared and the slots are disconnected before abort(), so the
    // finished signal that abort() emits never reaches this checker's handlers.
    reply = nullptr;
    disconnect(old, nullptr, this, nullptr);
    old->abort();
    // deleteLater rather than delete, because this may run inside a signal that the reply itself
    // emitted.
    old->deleteLater();
}

QString UpdateChecker::replyError(QNetworkReply *reply) const
{
    // Order matters: a recorded abort reason comes before the generic error text, which for an
    // abort would only say that the operation was canceled.
    const QUrl refused = reply->property(RefusedRedirectProperty).toUrl();
    if (refused.isValid())
        return tr("redirect to %1 refused").arg(refused.toDisplayString());
    if (reply->property(TooLargeProperty).toBool())
        return tr("the reply is larger than the allowed size");
    // A status-only end after at least one redirect is reported as a redirect loop.
    if (reply->property(TooManyRedirectsProperty).toBool()
        || (endedWithoutSuccess(reply) && reply->property(RedirectsProperty).toInt() > 0))
        return tr("the server redirected the request too many times");
    if (endedWithoutSuccess(reply))
        return tr("the server answered with status %1")
            .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    if (reply->property(DeadlineProperty).isValid())
        return tr("the server did not complete the reply within %1 seconds")
            .arg((reply->property(DeadlineProperty).toInt() + 999) / 1000);
    return reply->errorString();
}

void UpdateChecker::setState(States s)
{
    // The action is rebuilt and stateChanged emitted only on a real change. Moving to any state
    // other than Checking clears delayed, so a later setCheckUrl no longer sends a request.
    if (s == stateValue)
        return;
    stateValue = s;
    updateAction();
    emit stateChanged();
    if (stateValue == Checking)
        emit checkStarted();
    else
        delayed = false;
}

void UpdateChecker::setError(const QString &text)
{
    errorMessage = text;
    emit errorMessageChanged();
    // An empty text clears the message without changing state; any other text moves to Error.
    if (!text.isEmpty())
        setState(Error);
}

void UpdateChecker::check(bool forcedCheck, bool checkBuildFlag)
{
    // A check replaces the release list: while an installer is arriving it is not made, and the
    // download goes on as it started.
    if (stateValue == Downloading) {
        qDebug() << this << "->" << "check" << "download in progress, no check";
        return;
    }
    // Old version folders are cleared on every check, before the feed is fetched.
    removeOldVersionFiles();
    // Drops a check still in flight, so only the newest reply is acted on.
    dropReply(checkReply);
    forced = forcedCheck;
    checkBuild = checkBuildFlag;
    // Without a usable URL the check waits in Checking with delayed set; setCheckUrl sends it once
    // a valid URL arrives.
    if (!checkUrl.isValid() || checkUrl.isEmpty()) {
        delayed = true;
        qDebug() << this << "->" << "check" << "url is empty, updated delayed";
    } else {
        sendFeedRequest();
    }
    setState(Checking);
}

void UpdateChecker::sendFeedRequest()
{
    // The body is collected in feedBody chunk by chunk, so it starts empty for each request.
    feedBody.clear();
    checkReply = send(checkUrl, "GET", Target::Feed);
    connect(checkReply, &QNetworkReply::readyRead, this, &UpdateChecker::feedReadyRead);
    connect(checkReply, &QNetworkReply::finished, this, &UpdateChecker::checkFinished);
}

void UpdateChecker::feedReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // Signals from a dropped or replaced reply are ignored by comparing the sender with
    // checkReply.
    if (!reply || reply != checkReply)
        return;
    // Reads at most one byte past the cap, so holding MaxFeedBytes + 1 proves the feed too large
    // without buffering more; e.g. with 10 bytes held and a cap of 16, up to 7 more are read.
    feedBody += reply->read(MaxFeedBytes + 1 - feedBody.size());
    if (feedBody.size() > MaxFeedBytes) {
        feedBody.clear();
        reply->setProperty(TooLargeProperty, true);
        reply->abort();
    }
}

void UpdateChecker::setCheckUrl(const QUrl &url)
{
    checkUrl = url;
    // Any earlier reply is dropped first, so calls repeated while delayed still leave a single
    // request.
    if (delayed && url.isValid() && !checkUrl.isEmpty()) {
        qDebug() << this << "->" << "setCheckUrl" << "processing delayed check";
        dropReply(checkReply);
        sendFeedRequest();
    }
}

void UpdateChecker::abortCheck()
{
    // Only a running check can be aborted; it ends in Normal.
    if (stateValue != Checking)
        return;
    dropReply(checkReply);
    setState(Normal);
}

void UpdateChecker::checkFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != checkReply)
        return;
    // The pointer is cleared before any state change, so a check() started from a stateChanged
    // handler cannot drop this reply while it is being read.
    checkReply = nullptr;
    reply->deleteLater();

    // Results of the previous check are reset even when this one fails.
    installerExists = false;
    installerVerified = false;
    lastCheckTime = QDateTime::currentDateTime();
    versions.clear();

    // The network layer has followed the redirects that send() allowed.
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << this << "->" << "checkFinished" << "network error:" << reply->error() << reply->errorString()
                 << "url:" << reply->url();
        // A refused redirect or an oversized feed is no network failure: it is always reported.
        const bool refused = reply->property(RefusedRedirectProperty).isValid()
                             || reply->property(TooLargeProperty).toBool()
                             || reply->property(TooManyRedirectsProperty).toBool();
        // With ignoreNetworkError set, a plain network failure becomes UpToDate, while a refused
        // redirect, an oversized feed or a redirect loop still becomes an error.
        if (ignoreNetworkError && !refused)
            setState(UpToDate);
        else
            setError(tr("Can't check for update: %1").arg(replyError(reply)));
        return;
    }

    if (endedWithoutSuccess(reply)) {
        setError(tr("Can't check for update: %1").arg(replyError(reply)));
        return;
    }

    // responseUrl is the final URL after redirects and the base that readFeed resolves relative
    // installer URLs against.
    responseUrl = reply->url();
    qDebug() << this << "->" << "checkFinished" << "response url:" << responseUrl << "original url:" << checkUrl
             << "osVersion:" << osVersion();

    // What is still buffered completes the body.
    feedBody += reply->read(MaxFeedBytes + 1 - feedBody.size());
    // std::exchange leaves feedBody empty, so the buffered feed is not kept after parsing.
    QByteArray body = std::exchange(feedBody, QByteArray());
    if (body.size() > MaxFeedBytes) {
        setError(tr("Can't check for update: %1").arg(tr("the reply is larger than the allowed size")));
        return;
    }
    // A body without the root element is wrapped, so a bare list of VersionInfo elements still
    // parses; readFeed enters the first element as the root whatever its name.
    if (!body.contains("<UpdateInfo>"))
        body = "<UpdateInfo>" + body + "</UpdateInfo>";

    // readFeed clears this once any acceptable version appears, even if that release is then
    // skipped; only a feed with no usable version counts as a parse failure.
    bool noVersion = true;
    versions = readFeed(body, &noVersion);
    qDebug() << this << "->" << "checkFinished" << "parsed versions:" << versions.size()
             << "curVer:" << QCoreApplication::applicationVersion() << "latest:" << latestVersion()
             << "latestUrl:" << setupUrl() << "error:" << (noVersion ? "true" : "false");

    if (noVersion) {
        setError(tr("Failed to parse version information data.", "Updater error message"));
        return;
    }

    // A forced check ignores the running version, and readFeed likewise kept every release, so an
    // update is always found.
    const QString current = forced ? QString() : QCoreApplication::applicationVersion();
    // Without an application version, an unforced check never finds an update.
    const bool found = forced || (!current.isEmpty() && isNewer(latestVersion(), current));
    if (!found) {
        setState(UpToDate);
        return;
    }
    // A forced check offers whatever is listed; with nothing listed there is nothing to fetch.
    if (versions.isEmpty()) {
        setError(tr("No update is available for this system."));
        return;
    }

    dropReply(sizeReply);
    // The HEAD probe learns the installer size for the action text and to verify an installer
    // already on disk; its result arrives in sizeRequestFinished.
    sizeReply = send(setupUrl(), "HEAD", Target::Installer);
    connect(sizeReply, &QNetworkReply::finished, this, &UpdateChecker::sizeRequestFinished);
    qDebug() << this << "->" << "checkFinished" << "latestVersion():" << latestVersion()
             << "latestBuild():" << latestBuild() << "setupUrl():" << setupUrl();

    // The path is computed without creating folders; an empty path makes isPlainFile return false.
    const QString path = installerPath(latestVersion(), setupUrl(), false);
    if (forced) {
        // A forced check never reuses a file found on disk.
        installerExists = false;
    } else {
        installerExists = isPlainFile(path);
        if (installerExists) {
            installerFilePath = path;
            qDebug() << this << "->" << "checkFinished" << "installer already downloaded:" << path;
        }
    }

    errorMessage.clear();
    emit errorMessageChanged();
    // When running from a disk image, the message is set and the state still ends at
    // UpdateAvailable, where updateAction hides the action because the message is not empty.
    if (diskImageDevice())
        setError(tr("Can't update application started from disk image"));
    setState(UpdateAvailable);
    // A forced check downloads at once without waiting for the user.
    if (forced)
        download();
}

QUrl UpdateChecker::acceptableInstallerUrl(const QString &text) const
{
    // Parsed as written (blanks are encoded), never guessed: no scheme or host is made up.
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (!url.isValid())
        return {};
    const QUrl resolved = responseUrl.isValid() ? responseUrl.resolved(url) : url;
    if (resolved.scheme() != QLatin1String("https") || resolved.host().isEmpty()
        || installerFileName(resolved).isEmpty())
        return {};
    return resolved;
}

QVariantList UpdateChecker::readFeed(const QByteArray &body, bool *noVersion) const
{
    QString current = QCoreApplication::applicationVersion();
    // Beta releases are listed only when the running version is itself a beta.
    const bool betaAllowed = containsBeta(current);
    if (forced)
        current.clear();
    const QByteArray currentKey = versionToByteArray(current);
    // The OS key is computed lazily, only when some mac entry has bounds.
    QByteArray osKey;

    // Each release's key is computed once; the list is sorted once at the end.
    struct Release
    {
        QByteArray key;
        QVariantMap entry;
    };
    std::vector<Release> releases;
    QVariantList list;
    QXmlStreamReader xml(body);
    // The first start element is entered as the root, whatever its name.
    if (!xml.readNextStartElement())
        return list;
    while (xml.readNextStartElement()) {
        // Only VersionInfo children are read; any other element is skipped whole.
        if (xml.name() != QLatin1String("VersionInfo")) {
            xml.skipCurrentElement();
            continue;
        }
        QString version, build, changes;
        QUrl url;
        QDate date;
        while (xml.readNextStartElement()) {
            const auto name = xml.name();
            if (name == QLatin1String("current")) {
                version = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (name == QLatin1String("build")) {
                build = xml.readElementText(QXmlStreamReader::SkipChildElements);
            } else if (name == QLatin1String("url")) {
                // Within url only mac entries count; when several pass the bounds and the URL
                // test, the last one wins.
                while (xml.readNextStartElement()) {
                    if (xml.name() != QLatin1String("mac")) {
                        xml.skipCurrentElement();
                        continue;
                    }
                    const QString min = xml.attributes().value(QLatin1String("min")).toString();
                    const QString max = xml.attributes().value(QLatin1String("max")).toString();
                    const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
                    if (!min.isEmpty() || !max.isEmpty()) {
                        if (osKey.isEmpty())
                            osKey = versionToByteArray(osVersion());
                        if (!isCompatibleWith(osKey, min, max))
                            continue;
                    }
                    const QUrl candidate = acceptableInstallerUrl(text);
                    if (candidate.isValid())
                        url = candidate;
                    else
                        qDebug() << this << "->" << "checkFinished" << "installer url refused:" << text.left(200);
                }
            } else if (name == QLatin1String("changes")) {
                changes = xml.readElementText(QXmlStreamReader::SkipChildElements);
            } else if (name == QLatin1String("date")) {
                // The text is read as day/month/year separated by slashes; any other number of
                // parts leaves the date null.
                const QStringList parts = xml.readElementText(QXmlStreamReader::SkipChildElements).split(QLatin1Char('/'));
                if (parts.size() == 3)
                    date = QDate(parts.at(2).toInt(), parts.at(1).toInt(), parts.at(0).toInt());
            } else {
                xml.skipCurrentElement();
            }
        }
        // A version that cannot name a download folder counts as none.
        if (!version.isEmpty() && !isAcceptableVersion(version)) {
            qDebug() << this << "->" << "checkFinished" << "version refused:" << version.left(200);
            version.clear();
        }
        if (!version.isEmpty())
            *noVersion = false;
        // A release is listed only with a version and an accepted URL, and a beta only when betas
        // are allowed.
        if ((!betaAllowed && containsBeta(version)) || version.isEmpty() || url.isEmpty())
            continue;
        const QByteArray key = versionToByteArray(version);
        // Releases older than the running version are dropped; an equal key stays in the list.
        if (!current.isEmpty() && key < currentKey)
            continue;
        releases.push_back({key, QVariantMap{{QStringLiteral("version"), version},
                                             {QStringLiteral("build"), build},
                                             {QStringLiteral("url"), url},
                                             {QStringLiteral("changes"), changes},
                                             {QStringLiteral("date"), date}}});
    }
    // Highest key first; releases with equal keys keep their feed order.
    std::stable_sort(releases.begin(), releases.end(), [](const Release &a, const Release &b) { return b.key < a.key; });
    list.reserve(qsizetype(releases.size()));
    for (Release &release : releases)
        list.append(std::move(release.entry));
    return list;
}

// ---- Download folders -------------------------------------------------------------------

QDir UpdateChecker::updateDir(bool create)
{
    // The folder is <AppDataLocation>/Update; with create false nothing is made and the folder may
    // not exist.
    const QDir base(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    if (create && !base.exists(QStringLiteral("Update")))
        base.mkpath(QStringLiteral("Update"));
    return QDir(base.path() + QStringLiteral("/Update"));
}

QDir UpdateChecker::versionDir(const QString &version, bool create)
{
    const QDir d = updateDir(create);
    // A version that may not name a folder gets one that is never created.
    const QString name = isAcceptableVersion(version) ? version : QStringLiteral(".refused");
    if (create && name != QLatin1String(".refused") && !d.exists(name))
        d.mkdir(name);
    return QDir(d.path() + QLatin1Char('/') + name);
}

QString UpdateChecker::installerPath(const QString &version, const QUrl &url, bool create)
{
    const QString name = installerFileName(url);
    if (!isAcceptableVersion(version) || name.isEmpty())
        return {};
    // cleanPath and the prefix test reject any name that could still lead outside the update
    // folder.
    const QString path = QDir::cleanPath(versionDir(version, create).absoluteFilePath(name));
    const QString root = QDir::cleanPath(updateDir(false).absolutePath()) + QLatin1Char('/');
    if (!path.startsWith(root))
        return {};
    return path;
}

void UpdateChecker::removeOldVersionFiles()
{
    const QDir d = updateDir(false);
    // A linked update folder is never emptied: what it points to is not ours.
    if (entryType(d.absolutePath()) != EntryType::Folder)
        return;
    // Folders whose key is at or below the running version are emptied and removed, and newer ones
    // are kept. A name that is not a version, such as ".refused", gets the key [0,0,0,0,255] and
    // is removed.
    const QByteArray current = versionToByteArray(QCoreApplication::applicationVersion());
    // Links are never followed: only real folders inside the update folder are emptied.
    const QFileInfoList folders = d.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo &folder : folders) {
        if (versionToByteArray(folder.fileName()) > current)
            continue;
        QDir dir(folder.absoluteFilePath());
        // Only files are removed, so a folder that still holds subfolders stays, because rmdir
        // fails on a non-empty folder.
        for (const QString &file : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
            dir.remove(file);
        d.rmdir(folder.fileName());
    }
}

// ---- Size request and download ----------------------------------------------------------

void UpdateChecker::sizeRequestFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != sizeReply)
        return;
    sizeReply = nullptr;
    reply->deleteLater();

    // A failure or a missing Content-Length gives 0, which stands for an unknown size; a length
    // over MaxInstallerBytes also drops to 0.
    const qint64 length =
        reply->error() == QNetworkReply::NoError ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() : 0;
    downloadSize = length > 0 && length <= MaxInstallerBytes ? int(length) : 0;
    emit downloadSizeChanged();
    // The action text gains the size only while UpdateAvailable with no error.
    updateAvailableActionText();

    // The rest checks an installer that checkFinished found on disk.
    if (!installerExists)
        return;
    if (stateValue == UpdateAvailable) {
        qint64 onDisk = -1;
        if (!isPlainFile(installerFilePath, &onDisk))
            onDisk = -1;
        // An existing file is accepted only when its byte count equals the announced length. An
        // unknown length (0) never verifies, so such a file is moved aside and downloaded again.
        if (downloadSize > 0 && downloadSize == onDisk) {
            installerVerified = true;
            qDebug() << this << "->" << "sizeRequestFinished" << "downloaded installer verified:" << installerFilePath
                     << downloadSize;
        } else {
            qDebug() << this << "->" << "sizeRequestFinished" << "discarding downloaded installer:" << installerFilePath
                     << "fi.size():" << onDisk << "m_downloadSize:" << downloadSize;
            // The file that fails the check is renamed to .part, replacing any old .part, and is
            // removed if the rename fails.
            const QString part = installerFilePath + QStringLiteral(".part");
            if (QFile::exists(part))
                QFile::remove(part);
            if (!QFile::rename(installerFilePath, part))
                QFile::remove(installerFilePath);
            installerExists = false;
        }
    } else {
        // If the state has moved on, the found file is forgotten instead of verified.
        installerExists = false;
        installerVerified = false;
    }
}

void UpdateChecker::download()
{
    if (stateValue != UpdateAvailable)
        return;
    // A verified installer skips the network; isPlainFile is checked again because the file may
    // have changed since the size probe.
    if (installerVerified && isPlainFile(installerFilePath)) {
        qDebug() << this << "->" << "download" << "reusing downloaded installer:" << installerFilePath;
        setState(InstallAvailable);
        if (forced)
            install();
        return;
    }
    installerExists = false;
    installerVerified = false;
    // discardDownload also removes a .part file left by an earlier attempt.
    discardDownload();
    // The URL and the file are fixed now: nothing that changes the release list later moves them.
    const QUrl url = setupUrl();
    // An empty path (unacceptable version or file name) is refused by openPartFile when the first
    // bytes arrive.
    installerFilePath = installerPath(latestVersion(), url, false);
    downloadReply = send(url, "GET", Target::Installer);
    downloaded = 0;
    connect(downloadReply, &QNetworkReply::finished, this, &UpdateChecker::downloadFinished);
    connect(downloadReply, &QNetworkReply::readyRead, this, &UpdateChecker::downloadReadyRead);
    setState(Downloading);
}

void UpdateChecker::discardDownload()
{
    // The reply is dropped first, so no further readyRead writes into the file being closed.
    dropReply(downloadReply);
    downloadFile.close();
    if (!partFilePath.isEmpty()) {
        QString ignored;
        // The .part file is unlinked only below real folders of the update folder; unlink removes
        // a link itself, never its target.
        if (plainFolders(QFileInfo(partFilePath).path(), false, &ignored))
            ::unlink(QFile::encodeName(partFilePath).constData());
    }
    partFilePath.clear();
}

void UpdateChecker::failDownload(const QString &text)
{
    discardDownload();
    setError(text);
}

bool UpdateChecker::openPartFile(QString *reason)
{
    if (installerFilePath.isEmpty()) {
        *reason = tr("invalid installer name");
        return false;
    }
    // Bytes go to <installer>.part; downloadFinished renames it to the final name only when it is
    // complete.
    const QString part = installerFilePath + QStringLiteral(".part");
    if (!plainFolders(QFileInfo(part).path(), true, reason))
        return false;
    // Never through a link, never blocking on a FIFO planted under the name.
    const int fd = ::open(QFile::encodeName(part).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        *reason = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(part), systemError(errno));
        return false;
    }
    struct stat st {};
    // fstat on the open handle confirms a regular file and refuses a device or FIFO that open()
    // accepted.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *reason = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(part), systemError(EINVAL));
        return false;
    }
    // AutoCloseHandle hands fd to downloadFile, which closes it from then on; if the open fails,
    // fd is closed here.
    if (!downloadFile.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *reason = downloadFile.errorString();
        return false;
    }
    // partFilePath is set only after success, so discardDownload never unlinks a file that this
    // call did not open.
    partFilePath = part;
    return true;
}

void UpdateChecker::downloadReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != downloadReply)
        return;
    // The file is opened on the first bytes, so a reply that fails before any data leaves nothing
    // on disk.
    if (!downloadFile.isOpen()) {
        QString reason;
        if (!openPartFile(&reason)) {
            installerFilePath.clear();
            // Nothing can be stored: stop receiving, too.
            discardDownload();
            setError(tr("Can't open file: %1").arg(reason));
            return;
        }
    }
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    // The body is capped here even when no length was announced, in addition to the progress check
    // in send().
    if (downloaded + qint64(data.size()) > MaxInstallerBytes) {
        failDownload(tr("Can't get update: %1").arg(tr("the reply is larger than the allowed size")));
        return;
    }
    // A short write fails the download at once, because the file would be incomplete.
    if (downloadFile.write(data) != data.size()) {
        const QString reason = downloadFile.errorString();
        failDownload(tr("Can't save the update to %1: %2", "Updater error message")
                         .arg(QDir::toNativeSeparators(installerFilePath), reason));
        return;
    }
    downloaded += int(data.size());
    emit downloadedChanged();
    // Progress is reported against downloadSize, which is 0 when the size is unknown.
    emit progressChanged(downloaded, downloadSize);
}

void UpdateChecker::downloadFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != downloadReply)
        return;
    // Whatever is still buffered belongs to the file.
    if (reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > 0)
        downloadReadyRead();
    // downloadReadyRead may have failed the download and dropped the reply; then nothing is left
    // to finish.
    if (reply != downloadReply)
        return;
    downloadReply = nullptr;
    reply->deleteLater();

    // A reply that sent no bytes never opened a part file, which is reported as no data received.
    if (reply->error() != QNetworkReply::NoError || endedWithoutSuccess(reply) || partFilePath.isEmpty()) {
        const QString reason = reply->error() != QNetworkReply::NoError || endedWithoutSuccess(reply)
                                   ? replyError(reply)
                                   : tr("no data received");
        failDownload(tr("Can't get update: %1").arg(reason));
        return;
    }

    // Written bytes may still sit in the file's buffer: they count only once they are on disk.
    QString reason;
    if (!downloadFile.flush())
        reason = downloadFile.errorString();
    downloadFile.close();
    if (reason.isEmpty() && downloadFile.error() != QFileDevice::NoError)
        reason = downloadFile.errorString();
    bool lengthKnown = false;
    const qint64 promised = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
    // The announced length when there is one, otherwise the running count; e.g. with
    // Content-Length 1000, 1000 written and 998 on disk, the message is "998 of 1000 bytes were
    // saved".
    const qint64 expected = lengthKnown ? promised : downloaded;
    qint64 onDisk = -1;
    if (reason.isEmpty() && (!isPlainFile(partFilePath, &onDisk) || onDisk != expected || onDisk != downloaded))
        reason = tr("%1 of %2 bytes were saved").arg(qMax<qint64>(onDisk, 0)).arg(expected);
    if (!reason.isEmpty()) {
        qDebug() << this << "->" << "downloadFinished" << "incomplete:" << partFilePath << reason;
        failDownload(tr("Can't save the update to %1: %2", "Updater error message")
                         .arg(QDir::toNativeSeparators(installerFilePath), reason));
        return;
    }

    // rename() replaces whatever file or link holds the name, never what a link points to.
    const QByteArray part = QFile::encodeName(partFilePath);
    const QByteArray target = QFile::encodeName(installerFilePath);
    QString folderError;
    // On a failed rename, a plain file at the final name is removed and the rename is tried once
    // more; a folder level that is not a real folder fails both times without any rename.
    if (!plainFolders(QFileInfo(installerFilePath).path(), false, &folderError) || ::rename(part, target) != 0) {
        const QString error = folderError.isEmpty() ? systemError(errno) : folderError;
        qDebug() << this << "->" << "downloadFinished" << "rename failed:" << partFilePath << "->" << installerFilePath
                 << error;
        if (entryType(installerFilePath) == EntryType::File)
            ::unlink(target.constData());
        if (!folderError.isEmpty() || ::rename(part, target) != 0) {
            const QString again = folderError.isEmpty() ? systemError(errno) : folderError;
            qDebug() << this << "->" << "downloadFinished" << "rename failed again:" << again;
            setError(tr("Can't save the update to %1: %2", "Updater error message")
                         .arg(QDir::toNativeSeparators(installerFilePath), again));
            return;
        }
    }
    partFilePath.clear();
    setState(InstallAvailable);
    // A forced update goes straight on to install.
    if (forced)
        install();
}

void UpdateChecker::abortDownload()
{
    if (stateValue != Downloading)
        return;
    discardDownload();
    // A cancelled forced download ends in Normal; otherwise the update is offered again.
    setState(forced ? Normal : UpdateAvailable);
}

// ---- Update action ----------------------------------------------------------------------

void UpdateChecker::updateAction()
{
    // Every earlier triggered connection to this checker is removed, so the action calls only the
    // slot for the current state.
    disconnect(action, &QAction::triggered, this, nullptr);
    switch (stateValue) {
    case UpdateAvailable:
        // With an error set, such as the disk-image message, the action stays hidden in
        // UpdateAvailable.
        if (errorMessage.isEmpty()) {
            updateAvailableActionText();
            connect(action, &QAction::triggered, this, &UpdateChecker::download);
            action->setVisible(true);
        } else {
            action->setVisible(false);
        }
        break;
    case Downloading:
        action->setText(updateDownloadActionText());
        connect(action, &QAction::triggered, this, &UpdateChecker::abortDownload);
        action->setVisible(true);
        break;
    case InstallAvailable:
        action->setText(tr("Exit and install update", "Action text"));
        connect(action, &QAction::triggered, this, &UpdateChecker::install);
        action->setVisible(true);
        break;
    default:
        action->setVisible(false);
        break;
    }
}

void UpdateChecker::updateAvailableActionText()
{
    if (stateValue != UpdateAvailable || !errorMessage.isEmpty())
        return;
    QString text = tr("Download update", "Action text");
    if (downloadSize != 0)
        text += QStringLiteral(" (") + sizeString(downloadSize) + QLatin1Char(')');
    action->setText(text);
}

QString UpdateChecker::updateDownloadActionText() const
{
    return tr("Cancel downloading", "Action text");
}

// ---- Installation -----------------------------------------------------------------------

void UpdateChecker::install()
{
    // Runs only in InstallAvailable with no error; exitRequest follows only when the new bundle
    // was installed or the image was handed to the system to open.
    if (stateValue != InstallAvailable || !errorMessage.isEmpty())
        return;
    if (!isPlainFile(installerFilePath)) {
        qDebug() << this << "->" << "install" << "installer file missing:" << installerFilePath;
        setError(tr("Installer file not found at %1. Please download the update again.", "Updater error message")
                     .arg(QDir::toNativeSeparators(installerFilePath)));
        return;
    }
    qDebug() << this << "->" << "install" << "launching installer:" << installerFilePath;
    // prepareForExit is emitted before any install work starts.
    emit prepareForExit();

    QString failure;
    bool unverified = false;
    // When the automatic install fails for any reason other than a signature refusal, the disk
    // image is opened with the system instead, and a successful open still ends with exitRequest.
    if (!installDmg(installerFilePath, &failure, &unverified)) {
        qWarning("UpdateChecker: the update was not installed: %s", qUtf8Printable(failure));
        // An image whose application failed the signature check is never opened.
        if (unverified) {
            setError(tr("Can't install update: %1").arg(failure));
            return;
        }
        QString openError;
        if (!platform::openWithSystem(installerFilePath, &openError)) {
            qDebug() << this << "->" << "install" << "installer launch failed:" << installerFilePath << openError;
            setError(tr("Can't install update. You can run the downloaded installer manually: %1",
                        "Updater error message")
                         .arg(QDir::toNativeSeparators(installerFilePath))
                     + QStringLiteral("\n\n") + failure);
            return;
        }
    }
    setState(Normal);
    emit exitRequest();
}

bool UpdateChecker::installDmg(const QString &path, QString *error, bool *unverified)
{
    QString failure;
    bool refused = false;
    QString mountPoint;
    bool ok = false;
    // The image is detached after every successful attach, whatever happened inside; a failed
    // attach leaves failure set and ok false.
    if (platform::attachDiskImage(path, &mountPoint, &failure)) {
        const QFileInfoList apps = QDir(mountPoint).entryInfoList({QStringLiteral("*.app")},
                                                                  QDir::AllEntries | QDir::NoDotAndDotDot);
        // Exactly one .app must be at the top level of the mounted image; e.g. two give "the disk
        // image holds 2 applications".
        if (apps.size() != 1) {
            failure = tr("the disk image holds %n applications", nullptr, int(apps.size()));
        } else {
            const QString appPath = apps.first().absoluteFilePath();
            // The signature is checked before anything is copied; a failure sets refused, which
            // install() uses to avoid opening the image.
            if (!platform::verifyCodeSignature(appPath, &failure)) {
                refused = true;
            } else {
                failure = installApp(appPath);
                ok = failure.isEmpty();
            }
        }
        platform::detachDiskImage(QFileInfo(mountPoint).absoluteFilePath());
    }
    if (error)
        *error = failure;
    if (unverified)
        *unverified = refused;
    return ok;
}

QString UpdateChecker::installApp(const QString &appPath)
{
    const QString dst = platform::runningBundlePath();
    if (dst.isEmpty())
        return tr("The running program is not an application bundle");
    const QFileInfo dstInfo(dst);
    // Authorization is needed when the bundle's parent folder is not writable, or when the bundle
    // exists but is not writable.
    const bool needsAuthorization =
        !QFileInfo(dstInfo.absolutePath()).isWritable() || (dstInfo.exists() && !dstInfo.isWritable());
    // So that an authorization prompt comes to the front.
    platform::activateApplication();
    QString failure;
    if (needsAuthorization) {
        // Replaced goes on to the relaunch step; a cancel or a failure returns its own message.
        switch (platform::replaceBundleWithAuthorization(appPath, dst, &failure)) {
        case platform::ReplaceResult::Replaced:
            break;
        case platform::ReplaceResult::Cancelled:
            return tr("Authorization cancelled");
        case platform::ReplaceResult::Failed:
            qWarning("UpdateChecker: authorized install failed: %s", qUtf8Printable(failure));
            return tr("Authorized install failed '%1'").arg(dst);
        }
    } else if (platform::replaceBundle(appPath, dst, &failure) != platform::ReplaceResult::Replaced) {
        qWarning("UpdateChecker: could not copy '%s' to '%s' (%s)", qUtf8Printable(appPath), qUtf8Printable(dst),
                 qUtf8Printable(failure));
        return QStringLiteral("Couldn't copy myself '%1'").arg(dst);
    }
    // A failed relaunch is only logged: the new bundle is in place, so the install still counts as
    // done.
    if (!platform::scheduleRelaunch(dst, &failure))
        qWarning("UpdateChecker: the new version will not start by itself: %s", qUtf8Printable(failure));
    return {};
}

bool UpdateChecker::diskImageDevice()
{
    const QString bundle = platform::runningBundlePath();
    // True only when the running program is a bundle that sits on a mounted disk image.
    return !bundle.isEmpty() && platform::isOnDiskImage(bundle);
}

void UpdateChecker::connectExitRequest(UpdateChecker *checker)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!checker || !app)
        return;
    QObject::connect(checker, &UpdateChecker::exitRequest, app, [app] {
        // An application object that has a quitApp() method gets that call, run directly in the
        // emitting thread; any other simply quits the event loop.
        if (app->metaObject()->indexOfMethod("quitApp()") >= 0)
            QMetaObject::invokeMethod(app, "quitApp", Qt::DirectConnection);
        else
            QCoreApplication::quit();
    });
}
