/*
 * Builds the update offer from the checker's feed history and acts on the user's choice. The
 * constructor keeps each header label's designer text as a template; updateLabels then fills
 * placeholders such as %newVersion and hides a label when one of its placeholders has no value,
 * and puts the escaped release notes in the text browser. The skip button stores the latest
 * version in QSettings, which isVersionSkipped reads back. The install button installs or
 * downloads depending on the checker's state. A checker error present at construction is shown and
 * disables install and skip.
 */
#include "update/UpdateDialog.h"

#include "ui_UpdateDialog.h"
#include "update/UpdateChecker.h"

#include <QCoreApplication>
#include <QDate>
#include <QLocale>
#include <QSettings>

namespace {

const char *const SkippedVersionKey = "updater/skippedVersion";

} // namespace

UpdateDialog::UpdateDialog(const QPixmap &icon, UpdateChecker *checker, QWidget *parent)
    : QDialog(parent), dialogIcon(icon), updateChecker(checker), ui(new Ui::UpdateDialog)
{
    setModal(false);
    ui->setupUi(this);
    headerLabels = {ui->labelHeader1, ui->labelHeader2, ui->labelHeader3, ui->labelHeader4};
    // The templates must be read before updateLabels overwrites the label texts, so that every
    // later call still finds the placeholders.
    for (QLabel *label : headerLabels)
        headerTemplates.append(label->text());
    updateLabels();
    ui->labelError->hide();
    // The error is read only here: a dialog built before a failure does not show it.
    if (!updateChecker->error().isEmpty()) {
        ui->labelError->setText(updateChecker->error());
        ui->labelError->show();
        ui->installButton->setEnabled(false);
        ui->skipButton->setEnabled(false);
    }
}

UpdateDialog::~UpdateDialog()
{
    delete ui;
}

bool UpdateDialog::isVersionSkipped(const QString &version)
{
    const QVariant stored = QSettings().value(QLatin1String(SkippedVersionKey));
    // With nothing stored, no version counts as skipped.
    return stored.isValid() && stored.toString() == version;
}

QString UpdateDialog::releasePeriod(const QDate &released, const QDate &today)
{
    // Future dates give a negative daysTo, so they also return empty, like invalid dates and
    // releases of the last 14 days.
    if (!released.isValid() || released.daysTo(today) <= 14)
        return {};
    int years = today.year() - released.year();
    int months = today.month() - released.month();
    if (months < 0) {
        months += 12;
        years -= 1;
    }
    // Borrowing uses the length of the release month. Released on day 20 of a 30-day month, today
    // day 5 two months later: days -15 becomes 15 and months 2 becomes 1, so the months text is
    // returned.
    int days = today.day() - released.day();
    if (days < 0) {
        days += released.daysInMonth();
        if (months > 0) {
            months -= 1;
        } else {
            // Months was 0, so a year is borrowed. Released on day 20, today day 5 of the same
            // month a year later: years 1 and months 0 become years 0 and months 11.
            months = 11;
            years -= 1;
        }
    }
    if (years >= 1)
        return tr("%n years", nullptr, years);
    if (months >= 1)
        return tr("%n months", nullptr, months);
    return tr("%n days", nullptr, days);
}

QString UpdateDialog::releaseNotes(const QVariantList &history)
{
    QString html;
    for (const QVariant &item : history) {
        const QVariantMap entry = item.toMap();
        html += QStringLiteral("<b>") + tr("Version %1").arg(entry.value(QStringLiteral("version")).toString().toHtmlEscaped())
                + QStringLiteral("</b><br/>");
        const QDate date = entry.value(QStringLiteral("date")).toDate();
        if (date.isValid())
            html += QStringLiteral("<i>") + QLocale::system().toString(date, QLocale::ShortFormat) + QStringLiteral("</i><br/>");
        html += QStringLiteral("<ul>");
        // Each line of the changes text is one item. A single leading dash is dropped, the rest is
        // trimmed, and blank lines give no item.
        const QStringList lines = entry.value(QStringLiteral("changes")).toString().split(QLatin1Char('\n'));
        for (QString line : lines) {
            if (line.startsWith(QLatin1Char('-')))
                line.remove(0, 1);
            line = line.trimmed();
            if (line.isEmpty())
                continue;
            // Feed text is never markup.
            QString item = line.toHtmlEscaped();
            // The test uses the unescaped line, and the bold tags are added after escaping, so
            // they stay markup.
            if (line.contains(QLatin1String("CRITICAL")))
                item = QStringLiteral("<b>") + item + QStringLiteral("</b>");
            html += QStringLiteral("<li>") + item + QStringLiteral("</li>");
        }
        html += QStringLiteral("</ul><br/>");
    }
    return html;
}

void UpdateDialog::updateLabels()
{
    const QVariantList history = updateChecker->history();

    // Takes the first valid date found from the end of the list; entries without a date are passed
    // over.
    QDate oldest;
    for (auto it = history.crbegin(); it != history.crend(); ++it) {
        const QDate date = it->toMap().value(QStringLiteral("date")).toDate();
        if (date.isValid()) {
            oldest = date;
            break;
        }
    }
    // Releases newer than the running one; the running version's own entry is not one of them.
    const QByteArray running = versionToByteArray(QCoreApplication::applicationVersion());
    int newer = 0;
    for (const QVariant &item : history) {
        if (versionToByteArray(item.toMap().value(QStringLiteral("version")).toString()) > running)
            ++newer;
    }

    const QList<QPair<QString, QString>> values = {
        {QStringLiteral("%appName"), QCoreApplication::applicationName()},
        {QStringLiteral("%newVersion"), updateChecker->latestVersion()},
        {QStringLiteral("%numUpdates"), newer >= 2 ? QString::number(newer) : QString()},
        {QStringLiteral("%oldVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("%releasePeriod"), releasePeriod(oldest, QDate::currentDate())},
    };
    for (int i = 0; i < headerLabels.size(); ++i) {
        QString text = headerTemplates.value(i);
        bool visible = true;
        for (const auto &[placeholder, value] : values) {
            if (!text.contains(placeholder))
                continue;
            // An empty value hides the label, but the remaining placeholders are still replaced in
            // its text.
            if (value.isEmpty())
                visible = false;
            else
                text.replace(placeholder, value.toHtmlEscaped());
        }
        headerLabels[i]->setText(text);
        headerLabels[i]->setVisible(visible);
    }
    ui->labelIcon->setPixmap(dialogIcon);
    ui->textBrowser->setHtml(releaseNotes(history));
}

void UpdateDialog::on_skipButton_clicked()
{
    QSettings().setValue(QLatin1String(SkippedVersionKey), updateChecker->latestVersion());
    reject();
}

void UpdateDialog::on_latterButton_clicked()
{
    reject();
}

void UpdateDialog::on_installButton_clicked()
{
    // Installs when a download is already complete and otherwise starts one; the dialog closes as
    // accepted either way.
    if (updateChecker->currentState() == UpdateChecker::InstallAvailable)
        updateChecker->install();
    else
        updateChecker->download();
    accept();
}
