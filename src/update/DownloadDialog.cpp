/*
 * Shows an UpdateChecker's installer download in a non-modal dialog. The checker's progressChanged
 * signal fills the bar and the megabyte label, and each stateChanged runs updaterStateChanged,
 * which picks the status text and buttons or closes the dialog. Rejecting the dialog reaches the
 * checker's abortDownload, and the Apply button starts install after the labels change. The
 * constructor wires these connections before its first state pass, so a dialog made in any state
 * other than Downloading or InstallAvailable closes without being shown.
 */
#include "update/DownloadDialog.h"

#include "ui_DownloadDialog.h"
#include "update/UpdateChecker.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

DownloadDialog::DownloadDialog(const QPixmap &icon, UpdateChecker *checker, QWidget *parent)
    : QDialog(parent), updateChecker(checker), ui(new Ui::DownloadDialog)
{
    setModal(false);
    ui->setupUi(this);
    ui->icon->setPixmap(icon);
    connect(updateChecker, &UpdateChecker::progressChanged, this, &DownloadDialog::progressChanged);
    connect(this, &QDialog::rejected, updateChecker, &UpdateChecker::abortDownload);
    connect(updateChecker, &UpdateChecker::stateChanged, this, &DownloadDialog::updaterStateChanged);
    UpdateChecker::connectExitRequest(updateChecker);
    ui->buttonBox->button(QDialogButtonBox::Apply)->setText(tr("Exit and install"));
    // Runs the state pass once by hand, because stateChanged fires only on later changes; this
    // sets the buttons before show().
    updaterStateChanged();
    setWindowTitle(tr("Updating %1").arg(QCoreApplication::applicationName()));
    // In any other state it has just closed itself: nothing to show.
    const UpdateChecker::States state = updateChecker->currentState();
    if (state == UpdateChecker::Downloading || state == UpdateChecker::InstallAvailable)
        show();
}

DownloadDialog::~DownloadDialog()
{
    delete ui;
}

void DownloadDialog::progressChanged(int value, int total)
{
    // value and total are byte counts; e.g. 3145728 of 10485760 reads "3.0 MB of 10.0 MB". With a
    // total of 0 (size unknown), the bar's minimum and maximum are both zero, which Qt draws as a
    // busy indicator.
    ui->progressBar->setMaximum(total);
    ui->progressBar->setValue(value);
    ui->progressLabel->setText(tr("%1 MB of %2 MB")
                                   .arg(value / 1024.0 / 1024.0, 0, 'f', 1)
                                   .arg(total / 1024.0 / 1024.0, 0, 'f', 1));
}

void DownloadDialog::updaterStateChanged()
{
    QPushButton *cancel = ui->buttonBox->button(QDialogButtonBox::Cancel);
    QPushButton *apply = ui->buttonBox->button(QDialogButtonBox::Apply);
    switch (updateChecker->currentState()) {
    case UpdateChecker::Downloading:
        ui->statusLabel->setText(tr("Downloading update..."));
        cancel->setVisible(true);
        apply->setVisible(false);
        ui->progressLabel->clear();
        break;
    case UpdateChecker::InstallAvailable:
        ui->statusLabel->setText(tr("Ready to install..."));
        cancel->setVisible(true);
        apply->setVisible(true);
        ui->progressLabel->clear();
        // Asks the window system to draw attention to the dialog for 5 seconds once the installer
        // is ready.
        QApplication::alert(this, 5000);
        break;
    default:
        // Closing a visible dialog rejects it, which reaches abortDownload; that slot returns at
        // once outside Downloading.
        close();
        break;
    }
}

void DownloadDialog::on_buttonBox_clicked(QAbstractButton *button)
{
    if (ui->buttonBox->buttonRole(button) != QDialogButtonBox::ApplyRole)
        return;
    ui->progressLabel->clear();
    ui->statusLabel->setText(tr("Installing..."));
    // Cancel is disabled so that a rejection cannot reach abortDownload while the install runs.
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setEnabled(false);
    ui->buttonBox->button(QDialogButtonBox::Apply)->setVisible(false);
    // The 500 ms delay lets the event loop paint "Installing..." before install() does its work on
    // the main thread.
    QTimer::singleShot(500, updateChecker, &UpdateChecker::install);
}
