#pragma once

#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QStringList>

class QLabel;
class UpdateChecker;

namespace Ui {
class UpdateDialog;
}

// The offer of an update: what is new since the running version, with its release notes.
// Feed texts are shown escaped: markup in a feed appears as text. Main thread only.
class UpdateDialog : public QDialog
{
    Q_OBJECT

public:
    UpdateDialog(const QPixmap &icon, UpdateChecker *checker, QWidget *parent);
    ~UpdateDialog() override;

    // Whether "Skip this version" stored this version.
    static bool isVersionSkipped(const QString &version);
    // "%n years", "%n months" or "%n days" from the release date to today; empty for releases of
    // the last 14 days.
    static QString releasePeriod(const QDate &released, const QDate &today);
    // The release notes as HTML, newest first.
    static QString releaseNotes(const QVariantList &history);

    void updateLabels();

private slots:
    void on_skipButton_clicked();
    void on_latterButton_clicked();
    void on_installButton_clicked();

private:
    QStringList headerTemplates;
    QList<QLabel *> headerLabels;
    QPixmap dialogIcon;
    UpdateChecker *updateChecker = nullptr;
    Ui::UpdateDialog *ui = nullptr;
};
