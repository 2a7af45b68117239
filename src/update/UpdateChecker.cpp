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
#include <QXmlStreamReader>

#include <climits>
#include <memory>

namespace {

const char *const RefusedRedirectProperty = "tindrelRefusedRedirect";
const char *const TooLargeProperty = "tindrelTooLarge";

bool containsBeta(const QString &text)
{
    return text.contains(QLatin1String("beta"), Qt::CaseInsensitive);
}

// Whether release L is newer than the running version C (both may be betas).
bool isNewer(const QString &latest, const QString &current)
{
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
    const QString name = QFileInfo(url.path(QUrl::FullyDecoded)).fileName();
    if (name.size() <= 4 || !name.endsWith(QLatin1String(".dmg"), Qt::CaseInsensitive))
        return {};
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c == QLatin1Char('\\') || c == QLatin1Char('/'))
            return {};
    }
    return name;
}

} // namespace

QByteArray versionToByteArray(const QString &version)
{
    QByteArray key(5, 0);
    key[4] = char(255);
    QString text = version;
    static const QRegularExpression beta(QStringLiteral("beta\\s*([0-9]+)"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = beta.match(text);
    if (match.hasMatch()) {
        text = text.left(match.capturedStart());
        bool ok = false;
        const uint n = match.captured(1).toUInt(&ok);
        const uint number = ok ? n : 0;
        key[4] = char(number < 254 ? number : 254);
    }
    const QStringList parts = text.split(QLatin1Char('.'));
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
    action->setVisible(false);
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
    return responseUrl.isValid() ? responseUrl.resolved(url) : url;
}

void UpdateChecker::setProxy(const QNetworkProxy &proxy)
{
    accessManager->setProxy(proxy);
}

QString UpdateChecker::osVersion()
{
    const platform::SystemVersion version = platform::systemVersion();
    return QStringLiteral("%1.%2").arg(version.majorVersion).arg(version.minorVersion);
}

bool UpdateChecker::isCompatible(const QString &min, const QString &max)
{
    if (min.isEmpty() && max.isEmpty())
        return true;
    const QByteArray os = versionToByteArray(osVersion());
    if (!min.isEmpty() && os < versionToByteArray(min))
        return false;
    if (!max.isEmpty())
        return os <= versionToByteArray(max);
    return true;
}

bool UpdateChecker::isAcceptableVersion(const QString &version)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]{1,5}(\\.[0-9]{1,5}){0,4}( ?beta ?[0-9]{0,5})?\\z"),
                                            QRegularExpression::CaseInsensitiveOption);
    return version.size() <= MaxVersionLength && pattern.match(version).hasMatch();
}

QNetworkRequest UpdateChecker::createRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    const QString agent = QStringLiteral("%1%2 v%3 / %4 / %5 )")
                              .arg(forced ? QStringLiteral("UpdateChecker [forced] (") : QStringLiteral("UpdateChecker ("),
                                   QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
                                   QStringLiteral("Mac"), userId);
    request.setRawHeader("User-Agent", agent.toLatin1());
    request.setRawHeader("Allow-Redirect", "true");
    // Redirects are vetted one by one in send(): never less safe, never to another scheme.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

QNetworkReply *UpdateChecker::send(const QUrl &url, const QByteArray &verb, Target target)
{
    QNetworkReply *reply = verb == "HEAD" ? accessManager->head(createRequest(url)) : accessManager->get(createRequest(url));
    // The reply's own URL already names the target when redirected() arrives: keep the hop's origin.
    auto current = std::make_shared<QUrl>(url);
    connect(reply, &QNetworkReply::redirected, this, [reply, target, current](const QUrl &to) {
        const QUrl next = current->resolved(to);
        const bool allowed = next.scheme() == QLatin1String("https")
                             || (target == Target::Feed && next.scheme() == QLatin1String("http")
                                 && current->scheme() == QLatin1String("http"));
        if (allowed) {
            *current = next;
            emit reply->redirectAllowed();
            return;
        }
        reply->setProperty(RefusedRedirectProperty, next);
        reply->abort();
    });
    // Bounded reads: a reply that says or proves it is too large is refused at once.
    const qint64 limit = target == Target::Feed ? MaxFeedBytes : MaxInstallerBytes;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, limit](qint64 received, qint64 total) {
        if (received > limit || total > limit) {
            reply->setProperty(TooLargeProperty, true);
            reply->abort();
        }
    });
    return reply;
}

void UpdateChecker::dropReply(QNetworkReply *&reply)
{
    if (!reply)
        return;
    QNetworkReply *old = reply;
    reply = nullptr;
    disconnect(old, nullptr, this, nullptr);
    old->abort();
    old->deleteLater();
}

QString UpdateChecker::replyError(QNetworkReply *reply) const
{
    const QUrl refused = reply->property(RefusedRedirectProperty).toUrl();
    if (refused.isValid())
        return tr("redirect to %1 refused").arg(refused.toDisplayString());
    if (reply->property(TooLargeProperty).toBool())
        return tr("the reply is larger than the allowed size");
    return reply->errorString();
}

void UpdateChecker::setState(States s)
{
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
    if (!text.isEmpty())
        setState(Error);
}

void UpdateChecker::check(bool forcedCheck, bool checkBuildFlag)
{
    removeOldVersionFiles();
    dropReply(checkReply);
    forced = forcedCheck;
    checkBuild = checkBuildFlag;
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
    checkReply = send(checkUrl, "GET", Target::Feed);
    connect(checkReply, &QNetworkReply::finished, this, &UpdateChecker::checkFinished);
}

void UpdateChecker::setCheckUrl(const QUrl &url)
{
    checkUrl = url;
    if (delayed && url.isValid() && !checkUrl.isEmpty()) {
        qDebug() << this << "->" << "setCheckUrl" << "processing delayed check";
        dropReply(checkReply);
        sendFeedRequest();
    }
}

void UpdateChecker::abortCheck()
{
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
    checkReply = nullptr;
    reply->deleteLater();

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
                             || reply->property(TooLargeProperty).toBool();
        if (ignoreNetworkError && !refused)
            setState(UpToDate);
        else
            setError(tr("Can't check for update: %1").arg(replyError(reply)));
        return;
    }

    responseUrl = reply->url();
    qDebug() << this << "->" << "checkFinished" << "response url:" << responseUrl << "original url:" << checkUrl
             << "osVersion:" << osVersion();

    QByteArray body = reply->read(MaxFeedBytes + 1);
    if (body.size() > MaxFeedBytes) {
        setError(tr("Can't check for update: %1").arg(tr("the reply is larger than the allowed size")));
        return;
    }
    if (!body.contains("<UpdateInfo>"))
        body = "<UpdateInfo>" + body + "</UpdateInfo>";

    bool noVersion = true;
    versions = readFeed(body, &noVersion);
    qDebug() << this << "->" << "checkFinished" << "parsed versions:" << versions.size()
             << "curVer:" << QCoreApplication::applicationVersion() << "latest:" << latestVersion()
             << "latestUrl:" << setupUrl() << "error:" << (noVersion ? "true" : "false");

    if (noVersion) {
        setError(tr("Failed to parse version information data.", "Updater error message"));
        return;
    }

    const QString current = forced ? QString() : QCoreApplication::applicationVersion();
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
    sizeReply = send(setupUrl(), "HEAD", Target::Installer);
    connect(sizeReply, &QNetworkReply::finished, this, &UpdateChecker::sizeRequestFinished);
    qDebug() << this << "->" << "checkFinished" << "latestVersion():" << latestVersion()
             << "latestBuild():" << latestBuild() << "setupUrl():" << setupUrl();

    const QString path = installerPath(latestVersion(), setupUrl(), false);
    if (forced) {
        installerExists = false;
    } else {
        installerExists = !path.isEmpty() && QFileInfo(path).isFile();
        if (installerExists) {
            installerFilePath = path;
            qDebug() << this << "->" << "checkFinished" << "installer already downloaded:" << path;
        }
    }

    errorMessage.clear();
    emit errorMessageChanged();
    if (diskImageDevice())
        setError(tr("Can't update application started from disk image"));
    setState(UpdateAvailable);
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
    const bool betaAllowed = containsBeta(current);
    if (forced)
        current.clear();
    const QByteArray currentKey = versionToByteArray(current);

    QVariantList list;
    QXmlStreamReader xml(body);
    if (!xml.readNextStartElement())
        return list;
    while (xml.readNextStartElement()) {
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
                while (xml.readNextStartElement()) {
                    if (xml.name() != QLatin1String("mac")) {
                        xml.skipCurrentElement();
                        continue;
                    }
                    const QString min = xml.attributes().value(QLatin1String("min")).toString();
                    const QString max = xml.attributes().value(QLatin1String("max")).toString();
                    const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
                    if (!isCompatible(min, max))
                        continue;
                    const QUrl candidate = acceptableInstallerUrl(text);
                    if (candidate.isValid())
                        url = candidate;
                    else
                        qDebug() << this << "->" << "checkFinished" << "installer url refused:" << text.left(200);
                }
            } else if (name == QLatin1String("changes")) {
                changes = xml.readElementText(QXmlStreamReader::SkipChildElements);
            } else if (name == QLatin1String("date")) {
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
        if ((!betaAllowed && containsBeta(version)) || version.isEmpty() || url.isEmpty())
            continue;
        const QByteArray key = versionToByteArray(version);
        if (!current.isEmpty() && key < currentKey)
            continue;
        QVariantMap entry{{QStringLiteral("version"), version},
                          {QStringLiteral("build"), build},
                          {QStringLiteral("url"), url},
                          {QStringLiteral("changes"), changes},
                          {QStringLiteral("date"), date}};
        qsizetype at = 0;
        while (at < list.size()
               && !(versionToByteArray(list.at(at).toMap().value(QStringLiteral("version")).toString()) < key))
            ++at;
        list.insert(at, entry);
    }
    return list;
}

// ---- Download folders -------------------------------------------------------------------

QDir UpdateChecker::updateDir(bool create)
{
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
    const QString path = QDir::cleanPath(versionDir(version, create).absoluteFilePath(name));
    const QString root = QDir::cleanPath(updateDir(false).absolutePath()) + QLatin1Char('/');
    if (!path.startsWith(root))
        return {};
    return path;
}

void UpdateChecker::removeOldVersionFiles()
{
    const QDir d = updateDir(false);
    if (!d.exists())
        return;
    const QByteArray current = versionToByteArray(QCoreApplication::applicationVersion());
    // Links are never followed: only real folders inside the update folder are emptied.
    const QFileInfoList folders = d.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo &folder : folders) {
        if (versionToByteArray(folder.fileName()) > current)
            continue;
        QDir dir(folder.absoluteFilePath());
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

    const qint64 length =
        reply->error() == QNetworkReply::NoError ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() : 0;
    downloadSize = length > 0 && length <= MaxInstallerBytes ? int(length) : 0;
    emit downloadSizeChanged();
    updateAvailableActionText();

    if (!installerExists)
        return;
    if (stateValue == UpdateAvailable) {
        const qint64 onDisk = QFileInfo(installerFilePath).size();
        if (downloadSize > 0 && downloadSize == onDisk) {
            installerVerified = true;
            qDebug() << this << "->" << "sizeRequestFinished" << "downloaded installer verified:" << installerFilePath
                     << downloadSize;
        } else {
            qDebug() << this << "->" << "sizeRequestFinished" << "discarding downloaded installer:" << installerFilePath
                     << "fi.size():" << onDisk << "m_downloadSize:" << downloadSize;
            const QString part = installerFilePath + QStringLiteral(".part");
            if (QFile::exists(part))
                QFile::remove(part);
            if (!QFile::rename(installerFilePath, part))
                QFile::remove(installerFilePath);
            installerExists = false;
        }
    } else {
        installerExists = false;
        installerVerified = false;
    }
}

void UpdateChecker::download()
{
    if (stateValue != UpdateAvailable)
        return;
    if (installerVerified && QFileInfo(installerFilePath).isFile()) {
        qDebug() << this << "->" << "download" << "reusing downloaded installer:" << installerFilePath;
        setState(InstallAvailable);
        if (forced)
            install();
        return;
    }
    installerExists = false;
    installerVerified = false;
    dropReply(downloadReply);
    downloadFile.close();
    downloadFile.setFileName(QString());
    downloadReply = send(setupUrl(), "GET", Target::Installer);
    downloaded = 0;
    connect(downloadReply, &QNetworkReply::finished, this, &UpdateChecker::downloadFinished);
    connect(downloadReply, &QNetworkReply::readyRead, this, &UpdateChecker::downloadReadyRead);
    setState(Downloading);
}

void UpdateChecker::failDownload(const QString &text)
{
    dropReply(downloadReply);
    downloadFile.close();
    if (!downloadFile.fileName().isEmpty())
        QFile::remove(downloadFile.fileName());
    setError(text);
}

void UpdateChecker::downloadReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != downloadReply)
        return;
    if (!downloadFile.isOpen()) {
        installerFilePath = installerPath(latestVersion(), setupUrl(), true);
        downloadFile.setFileName(installerFilePath.isEmpty() ? QString() : installerFilePath + QStringLiteral(".part"));
        if (installerFilePath.isEmpty() || !downloadFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const QString reason = installerFilePath.isEmpty() ? tr("invalid installer name") : downloadFile.errorString();
            installerFilePath.clear();
            // Nothing can be stored: stop receiving, too.
            dropReply(downloadReply);
            downloadFile.setFileName(QString());
            setError(tr("Can't open file: %1").arg(reason));
            return;
        }
    }
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    if (downloaded + qint64(data.size()) > MaxInstallerBytes) {
        failDownload(tr("Can't get update: %1").arg(tr("the reply is larger than the allowed size")));
        return;
    }
    if (downloadFile.write(data) != data.size()) {
        const QString reason = downloadFile.errorString();
        failDownload(tr("Can't save the update to %1: %2", "Updater error message")
                         .arg(QDir::toNativeSeparators(installerFilePath), reason));
        return;
    }
    downloaded += int(data.size());
    emit downloadedChanged();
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
    if (reply != downloadReply)
        return;
    downloadReply = nullptr;
    reply->deleteLater();
    downloadFile.close();

    if (reply->error() != QNetworkReply::NoError || downloadFile.fileName().isEmpty()) {
        const QString reason = reply->error() != QNetworkReply::NoError ? replyError(reply) : tr("no data received");
        if (!downloadFile.fileName().isEmpty())
            QFile::remove(downloadFile.fileName());
        setError(tr("Can't get update: %1").arg(reason));
        return;
    }

    const QString part = downloadFile.fileName();
    if (!QFile::rename(part, installerFilePath)) {
        qDebug() << this << "->" << "downloadFinished" << "rename failed:" << part << "->" << installerFilePath
                 << downloadFile.errorString();
        if (QFile::exists(installerFilePath))
            QFile::remove(installerFilePath);
        if (!downloadFile.rename(installerFilePath)) {
            qDebug() << this << "->" << "downloadFinished" << "rename failed again:" << downloadFile.errorString();
            setError(tr("Can't save the update to %1: %2", "Updater error message")
                         .arg(QDir::toNativeSeparators(installerFilePath), downloadFile.errorString()));
            return;
        }
    }
    downloadFile.setFileName(QString());
    setState(InstallAvailable);
    if (forced)
        install();
}

void UpdateChecker::abortDownload()
{
    if (stateValue != Downloading)
        return;
    dropReply(downloadReply);
    downloadFile.close();
    if (!downloadFile.fileName().isEmpty())
        QFile::remove(downloadFile.fileName());
    downloadFile.setFileName(QString());
    setState(forced ? Normal : UpdateAvailable);
}

// ---- Update action ----------------------------------------------------------------------

void UpdateChecker::updateAction()
{
    disconnect(action, &QAction::triggered, this, nullptr);
    switch (stateValue) {
    case UpdateAvailable:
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
    if (stateValue != InstallAvailable || !errorMessage.isEmpty())
        return;
    if (!QFileInfo(installerFilePath).isFile()) {
        qDebug() << this << "->" << "install" << "installer file missing:" << installerFilePath;
        setError(tr("Installer file not found at %1. Please download the update again.", "Updater error message")
                     .arg(QDir::toNativeSeparators(installerFilePath)));
        return;
    }
    qDebug() << this << "->" << "install" << "launching installer:" << installerFilePath;
    emit prepareForExit();

    QString failure;
    bool unverified = false;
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
    if (platform::attachDiskImage(path, &mountPoint, &failure)) {
        const QFileInfoList apps = QDir(mountPoint).entryInfoList({QStringLiteral("*.app")},
                                                                  QDir::AllEntries | QDir::NoDotAndDotDot);
        if (apps.size() != 1) {
            failure = tr("the disk image holds %n applications", nullptr, int(apps.size()));
        } else {
            const QString appPath = apps.first().absoluteFilePath();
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
    const bool needsAuthorization =
        !QFileInfo(dstInfo.absolutePath()).isWritable() || (dstInfo.exists() && !dstInfo.isWritable());
    // So that an authorization prompt comes to the front.
    platform::activateApplication();
    QString failure;
    if (needsAuthorization) {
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
    if (!platform::scheduleRelaunch(dst, &failure))
        qWarning("UpdateChecker: the new version will not start by itself: %s", qUtf8Printable(failure));
    return {};
}

bool UpdateChecker::diskImageDevice()
{
    const QString bundle = platform::runningBundlePath();
    return !bundle.isEmpty() && platform::isOnDiskImage(bundle);
}

void UpdateChecker::connectExitRequest(UpdateChecker *checker)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!checker || !app)
        return;
    QObject::connect(checker, &UpdateChecker::exitRequest, app, [app] {
        if (app->metaObject()->indexOfMethod("quitApp()") >= 0)
            QMetaObject::invokeMethod(app, "quitApp", Qt::DirectConnection);
        else
            QCoreApplication::quit();
    });
}
