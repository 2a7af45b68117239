#pragma once

#include <QDialog>

namespace Ui {
class UpdateInfoDialog;
}

// The small "Checking for update..." window of a manual check. Main thread only.
class UpdateInfoDialog : public QDialog
{
    Q_OBJECT

public:
    explicit UpdateInfoDialog(QWidget *parent);
    ~UpdateInfoDialog() override;

private:
    Ui::UpdateInfoDialog *ui = nullptr;
};
