/*
 * Non-modal dialog built from its designer form, whose object it deletes on destruction.
 */
#include "update/UpdateInfoDialog.h"

#include "ui_UpdateInfoDialog.h"

UpdateInfoDialog::UpdateInfoDialog(QWidget *parent) : QDialog(parent), ui(new Ui::UpdateInfoDialog)
{
    setModal(false);
    ui->setupUi(this);
}

UpdateInfoDialog::~UpdateInfoDialog()
{
    delete ui;
}
