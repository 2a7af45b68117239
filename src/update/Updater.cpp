/*
 * Runs update checks and turns each state change of the checker into a window. Five seconds after
 * construction a one-minute timer starts, and a tick calls check() once updateInterval minutes
 * have passed since the last check. check() copies silent into checkSilent for that check;
 * checkerStateChanged reads it to choose which windows appear. The checking flag tells whether an
 * Error ends a feed check. Dialogs get the parent as their parent widget when it is a widget, and
 * the update and download dialogs are deleted with the Updater.
 */
#include "update/Updater.h"

#include "update/DownloadDialog.h"
#include "update/UpdateChecker.h"
#include "update/UpdateDialog.h"
#include "update/UpdateInfoDialog.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <QTimerEvent>

Updater::Updater(const QUrl &feedUrl, const QPixmap &icon, QObject *parent)
    : QObject(parent), updateChecker(new UpdateChecker(feedUrl, this)), dialogIcon(icon),
      parentWidget(qobject_cast<QWidget *>(parent))
{
    updateChecker->setIgnoreNetworkError(true);
    UpdateChecker::connectExitRequest(updateChecker);
    connect(updateChecker, &UpdateChecker::stateChanged, this, &Updater::checkerStateChanged);
    QTimer::singleShot(5000, Qt::CoarseTimer, this, &Updater::startUpdateTimer);
}

void Updater::startUpdateTimer()
{
    // A timer that is already running is kept, so repeated calls never start a second one.
    if (timerId < 0)
        timerId = startTimer(60000, Qt::CoarseTimer);
}

void Updater::check()
{
    checkSilent = silent;
    checking = true;
    // Network errors are ignored only when ignoring is enabled and this check is silent.
    updateChecker->setIgnoreNetworkError(ignoreNetworkError && checkSilent);
    updateChecker->check(false, false);
    // The checker makes no check while it downloads: what fails next is the download, and shows.
    checking = updateChecker->currentState() == UpdateChecker::Checking;
    // A check already under way (a stalled timed one) reports no new state: the window of a
    // manual check is shown here.
    if (checking && !checkSilent)
        showInfoDialog();
    // Set even when no check started, so the timer waits a whole interval before trying again.
    lastCheckTime = QDateTime::currentDateTime();
    emit checked();
}

void Updater::timerEvent(QTimerEvent *event)
{
    // An interval of zero or less turns timed checks off.
    if (event->timerId() != timerId || timerId < 0 || updateInterval <= 0)
        return;
    // With the default 1440 minutes the limit is 86400 seconds, so one-minute ticks pass until a
    // day has gone by. Without a last check time the first tick checks at once.
    if (lastCheckTime.isValid() && lastCheckTime.secsTo(QDateTime::currentDateTime()) < updateInterval * 60)
        return;
    check();
}

void Updater::checkerStateChanged()
{
    const UpdateChecker::States s = updateChecker->currentState();
    if (s == UpdateChecker::Checking) {
        if (!checkSilent)
            showInfoDialog();
    } else {
        if (infoDialog) {
            infoDialog->close();
            infoDialog->deleteLater();
            infoDialog = nullptr;
        }
        switch (s) {
        case UpdateChecker::UpdateAvailable:
            showUpdateDialog();
            break;
        case UpdateChecker::Downloading:
            showDownloadDialog();
            break;
        case UpdateChecker::InstallAvailable:
            if (!downloadDialog || !downloadDialog->isVisible())
                showDownloadDialog();
            break;
        case UpdateChecker::Error:
            // An automatic feed check fails quietly; download and installation errors always show.
            if (!(checkSilent && checking))
                showErrorDialog();
            break;
        case UpdateChecker::UpToDate:
            if (!checkSilent)
                showUpToDateDialog();
            break;
        default:
            break;
        }
    }
    // Updated after the switch so that the Error case sees the value from before this state.
    checking = s == UpdateChecker::Checking;
}

void Updater::showUpdateDialog()
{
    // For a skipped version nothing is shown, and an earlier dialog is left as it is.
    if (UpdateDialog::isVersionSkipped(updateChecker->latestVersion()))
        return;
    if (updateDialog) {
        // Removes the old dialog's destroyed connection before the dialog is deleted.
        disconnect(this, nullptr, updateDialog, nullptr);
        updateDialog->deleteLater();
        updateDialog = nullptr;
    }
    updateDialog = new UpdateDialog(dialogIcon, updateChecker, parentWidget);
    connect(this, &QObject::destroyed, updateDialog, &QObject::deleteLater);
    UpdateDialog *dialog = updateDialog;
    // Shown on a later pass of the event loop. Because the dialog is the context, the call is
    // dropped if the dialog is deleted first.
    QTimer::singleShot(0, dialog, [this, dialog] {
        dialog->show();
        centerDialog(dialog);
        dialog->raise();
        dialog->activateWindow();
    });
}

void Updater::showInfoDialog()
{
    if (infoDialog)
        return;
    infoDialog = new UpdateInfoDialog(parentWidget);
    centerDialog(infoDialog);
    infoDialog->show();
}

void Updater::showDownloadDialog()
{
    // downloadDialog is a QPointer and is null if that dialog was already deleted.
    if (downloadDialog) {
        downloadDialog->deleteLater();
        downloadDialog = nullptr;
    }
    downloadDialog = new DownloadDialog(dialogIcon, updateChecker, parentWidget);
    connect(this, &QObject::destroyed, downloadDialog.data(), &QObject::deleteLater);
}

void Updater::showUpToDateDialog()
{
    auto *box = new QMessageBox(QMessageBox::Information, QCoreApplication::applicationName(),
                                tr("You have the latest version")
                                    + QStringLiteral(" (%1)").arg(QCoreApplication::applicationVersion()));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    // Centering uses the geometry the box has after show.
    centerDialog(box);
}

void Updater::showErrorDialog()
{
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Failed to update"), updateChecker->error());
    // Error texts carry what servers said: never rich text.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    centerDialog(box);
}

void Updater::centerDialog(QWidget *dialog)
{
    if (!dialog || !parentWidget)
        return;
    const QRect parent = parentWidget->geometry();
    const QRect own = dialog->geometry();
    // Centers over the parent's geometry. For a parent at x 100 and 800 wide, a dialog 400 wide
    // goes to x 100 + (800 - 400) / 2 = 300.
    dialog->move(parent.x() + (parent.width() - own.width()) / 2, parent.y() + (parent.height() - own.height()) / 2);
}
