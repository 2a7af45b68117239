#pragma once

#include <QDialog>
#include <QPixmap>

class QAbstractButton;
class UpdateChecker;

namespace Ui {
class DownloadDialog;
}

// Progress of the installer download, then the offer to exit and install. Rejecting it (Cancel,
// Escape, closing the window) cancels the download. Shows itself. Main thread only.
class DownloadDialog : public QDialog
{
    Q_OBJECT

public:
    DownloadDialog(const QPixmap &icon, UpdateChecker *checker, QWidget *parent);
    ~DownloadDialog() override;

private slots:
    void progressChanged(int value, int total);
    void updaterStateChanged();
    void on_buttonBox_clicked(QAbstractButton *button);

private:
    UpdateChecker *updateChecker = nullptr;
    Ui::DownloadDialog *ui = nullptr;
};
