#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QUrl>
#include <QVariantList>

class QAction;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class QNetworkRequest;

// The version key: five bytes compared as unsigned bytes. The first four are the version's
// numbers, the fifth its beta number (255 for a release, so a release sorts after its betas).
QByteArray versionToByteArray(const QString &version);

// How many version keys this process has computed so far: the work of reading a feed is counted
// by it, so that it can be seen to grow with the number of releases, not with its square.
quint64 versionKeyCount();

// The size text of the update action: "512", "1.5 kB", "5.0 MB", "1.5 GB"; empty when negative.
QString sizeString(int bytes);

// Fetches the update feed, picks the newest release that suits the running system, decides
// whether it is an update, and measures, downloads and installs it. Everything a feed or a
// server sends is untrusted: replies are bounded, version texts and installer names are checked
// before they name a file, installer URLs must be HTTPS.
// Main thread only; nothing blocks while a request is under way.
class UpdateChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorMessageChanged)
    Q_PROPERTY(QString stateName READ stateName NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastCheck READ lastCheck NOTIFY stateChanged)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY stateChanged)

public:
    enum States { Normal = 0, Checking, UpdateAvailable, Downloading, InstallAvailable, Error, UpToDate };
    Q_ENUM(States)

    // A feed larger than this is refused, not buffered.
    static constexpr qint64 MaxFeedBytes = 1024 * 1024;
    // What the network layer may hold of a reply before it stops reading from the server: the
    // checker takes the bytes as they arrive, so no reply is buffered beyond this.
    static constexpr qint64 ReadBufferBytes = 256 * 1024;
    // Byte counts are 32-bit: a larger installer is refused.
    static constexpr qint64 MaxInstallerBytes = 0x7fffffff;
    // Redirects followed for one request.
    static constexpr int MaxRedirects = 10;
    // Longest version text that may name a download folder.
    static constexpr int MaxVersionLength = 40;

    UpdateChecker(const QUrl &url, QObject *parent);
    ~UpdateChecker() override;

    States currentState() const { return stateValue; }
    QString stateName() const { return stateNames.value(stateValue); }
    QString error() const { return errorMessage; }
    QDateTime lastCheck() const { return lastCheckTime; }

    QString latestVersion() const;
    QString latestBuild() const;
    QString changes() const;
    QDate date() const;
    QVariantList history() const { return versions; }
    QUrl setupUrl() const;

    void setIgnoreNetworkError(bool ignore) { ignoreNetworkError = ignore; }
    void setProxy(const QNetworkProxy &proxy);
    void setCheckUrl(const QUrl &url);
    QUrl checkUrlValue() const { return checkUrl; }

    // A request that exchanges no data for this long is aborted (a stalled server).
    void setTransferTimeout(int milliseconds) { transferTimeoutMs = milliseconds; }
    // A request not complete this long after it was sent is aborted, however the server trickles
    // its bytes: the feed and the size request within the first, the installer within the second.
    void setDeadlines(int feedMilliseconds, int installerMilliseconds)
    {
        feedDeadlineMs = feedMilliseconds;
        installerDeadlineMs = installerMilliseconds;
    }

    int expectedSize() const { return downloadSize; }
    int receivedSize() const { return downloaded; }
    QString installerFile() const { return installerFilePath; }
    QAction *updateActionItem() const { return action; }

    // The running system's version as "major.minor".
    static QString osVersion();
    static bool isCompatible(const QString &min, const QString &max);
    // The same against the version key of the system.
    static bool isCompatibleWith(const QByteArray &osKey, const QString &min, const QString &max);
    // Whether a version text may name a download folder: numbers separated by dots, optionally
    // followed by beta and a number, at most MaxVersionLength characters.
    static bool isAcceptableVersion(const QString &version);

    QNetworkRequest createRequest(const QUrl &url) const;

    // The releases a feed body offers, newest first, as a check reads them; *noVersion stays
    // true when no release had a version.
    QVariantList readFeed(const QByteArray &body, bool *noVersion) const;

    // Download folders in the application data location.
    static QDir updateDir(bool create);
    static QDir versionDir(const QString &version, bool create);
    // Empty when the version or the installer's file name is not acceptable.
    static QString installerPath(const QString &version, const QUrl &url, bool create);
    static void removeOldVersionFiles();

    // Mounts the disk image, checks the signature of its one application and installs it.
    // *error says why it did not; *unverified is set when the signature check failed, and such
    // an image must not be opened.
    static bool installDmg(const QString &path, QString *error = nullptr, bool *unverified = nullptr);
    // Replaces the running bundle by appPath and schedules its relaunch; an error text, empty on success.
    static QString installApp(const QString &appPath);
    static bool diskImageDevice();
    static void connectExitRequest(UpdateChecker *checker);

signals:
    void exitRequest();
    void prepareForExit();
    void stateChanged();
    void checkStarted();
    void errorMessageChanged();
    void downloadSizeChanged();
    void downloadedChanged();
    void progressChanged(int progress, int total);

public slots:
    void check(bool forced, bool checkBuild);
    void check(bool forced) { check(forced, false); }
    void check() { check(false, false); }
    void download();
    void install();
    void abortDownload();
    void abortCheck();

private slots:
    void checkFinished();
    void feedReadyRead();
    void downloadReadyRead();
    void downloadFinished();
    void sizeRequestFinished();

private:
    enum class Target { Feed, Installer };

    void setState(States s);
    void setError(const QString &text);
    void sendFeedRequest();
    QNetworkReply *send(const QUrl &url, const QByteArray &verb, Target target);
    void dropReply(QNetworkReply *&reply);
    QString replyError(QNetworkReply *reply) const;
    QUrl acceptableInstallerUrl(const QString &text) const;
    // Drops a running download and removes its ".part" file.
    void discardDownload();
    void failDownload(const QString &text);
    // Opens installerFilePath + ".part" for the download, refusing links on the whole path below
    // the update folder; *reason says why it cannot.
    bool openPartFile(QString *reason);
    void updateAction();
    void updateAvailableActionText();
    QString updateDownloadActionText() const;

    QNetworkAccessManager *accessManager = nullptr;
    QNetworkReply *checkReply = nullptr;
    QNetworkReply *downloadReply = nullptr;
    QNetworkReply *sizeReply = nullptr;
    QFile downloadFile;
    QUrl checkUrl;
    QString errorMessage;
    QString installerFilePath;
    // The ".part" file downloadFile writes to; empty when none is open or left.
    QString partFilePath;
    // The feed's bytes as they arrived, at most MaxFeedBytes.
    QByteArray feedBody;
    QHash<int, QString> stateNames;
    QDateTime lastCheckTime;
    QVariantList versions;
    QUrl responseUrl;
    int downloadSize = 0;
    int downloaded = 0;
    bool installerExists = false;
    bool installerVerified = false;
    QString userId;
    QAction *action = nullptr;
    bool ignoreNetworkError = false;
    States stateValue = Normal;
    bool checkBuild = false;
    bool forced = false;
    bool delayed = false;
    int transferTimeoutMs = 60000;
    int feedDeadlineMs = 120000;
    int installerDeadlineMs = 3600000;
};
