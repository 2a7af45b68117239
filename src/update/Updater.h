#pragma once

#include <QDateTime>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QUrl>

class DownloadDialog;
class UpdateChecker;
class UpdateDialog;
class UpdateInfoDialog;
class QWidget;

// Schedules the update checks and turns every state of its checker into a window: the
// "checking" window, the update dialog, the download dialog, or a message box. Silent checks
// (the timed ones) show no checking window, no up-to-date box and no error of the feed check.
// Main thread only.
class Updater : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QDateTime lastCheckUpdate READ lastCheckUpdate NOTIFY checked)

public:
    Updater(const QUrl &feedUrl, const QPixmap &icon, QObject *parent);

    void setSilent(bool value) { silent = value; }
    bool isSilent() const { return silent; }
    void setLastCheckUpdate(const QDateTime &time) { lastCheckTime = time; }
    QDateTime lastCheckUpdate() const { return lastCheckTime; }
    void setUpdateInterval(qint64 minutes) { updateInterval = minutes; }
    // Network failures of silent checks count as up to date; a manual check always says what failed.
    void setIgnoreNetworkError(bool ignore) { ignoreNetworkError = ignore; }

    UpdateChecker *checker() const { return updateChecker; }
    UpdateDialog *currentUpdateDialog() const { return updateDialog; }
    DownloadDialog *currentDownloadDialog() const { return downloadDialog; }
    UpdateInfoDialog *currentInfoDialog() const { return infoDialog; }
    int updateTimerId() const { return timerId; }

public slots:
    void check();

signals:
    void checked();

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void checkerStateChanged();
    void startUpdateTimer();

private:
    void showUpdateDialog();
    void showInfoDialog();
    void showDownloadDialog();
    void showUpToDateDialog();
    void showErrorDialog();
    void centerDialog(QWidget *dialog);

    qint64 updateInterval = 1440;
    QDateTime lastCheckTime;
    UpdateChecker *updateChecker = nullptr;
    UpdateDialog *updateDialog = nullptr;
    QPointer<DownloadDialog> downloadDialog;
    UpdateInfoDialog *infoDialog = nullptr;
    QPixmap dialogIcon;
    QWidget *parentWidget = nullptr;
    bool silent = true;
    bool checkSilent = true;
    bool checking = false;
    bool ignoreNetworkError = true;
    int timerId = -1;
};
