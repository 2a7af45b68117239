/*
 * Google Test cases for UpdateDialog, DownloadDialog, UpdateInfoDialog and Updater, each driven by
 * a real UpdateChecker that fetches a feed and an installer from one loopback server shared by the
 * suite. SetUp resets the application version to 1.0, the skipped-version setting, the reported
 * macOS version, the update directory and the server routes, so every fixture test starts with no
 * offer and a fresh installer route. Tests serve a feed, wait for the checker's state, then find
 * widgets by object name and look for visible message boxes among the top-level widgets. TearDown
 * closes leftover boxes and clears the macOS override.
 */
#include "Fixtures.h"
#include "Waits.h"
#include "UpdateTestSupport.h"

#include "update/DownloadDialog.h"
#include "update/UpdateDialog.h"
#include "update/UpdateInfoDialog.h"
#include "update/Updater.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTextBrowser>
#include <QTimerEvent>
#include <QWindow>

#include <gtest/gtest.h>

using namespace updatetest;

namespace {

// Created in SetUpTestSuite and deleted in TearDownTestSuite; dated() and every fixture test use
// it, so it must be started before any of them runs.
loopback::Server *g_server = nullptr;

// Saves a picture of the widget when TINDREL_SCREENSHOT_DIR names a folder (never the repository).
void screenshot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("TINDREL_SCREENSHOT_DIR");
    // With the variable unset or empty nothing is written.
    if (!dir.isEmpty())
        widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QList<QMessageBox *> messageBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // Hidden boxes are left out, so a box already closed but not yet deleted is not taken for
        // the outcome of the current step.
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

void closeMessageBoxes()
{
    for (QMessageBox *box : messageBoxes())
        box->close();
    // Delivers pending deferred deletions, so boxes that delete themselves once closed are gone
    // before the next query.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString dated(const QString &version, const QDate &date, const QString &changes = QString())
{
    // Each dated release points at the same installer route. The date is written day/month/year
    // without padding, so 7 March 2025 gives 7/3/2025. The changes are HTML-escaped because they
    // sit inside the XML.
    return release(version, g_server->url(QStringLiteral("/files/T.dmg")).toString(),
                   QStringLiteral("<date>%1/%2/%3</date><changes>%4</changes>")
                       .arg(date.day())
                       .arg(date.month())
                       .arg(date.year())
                       .arg(changes.toHtmlEscaped()));
}

// Fixture for the TEST_F cases; the plain TEST cases call static UpdateDialog functions and need
// no server.
class UpdaterTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Called before the server is created and before any test touches settings.
        fixtures::useTemporaryHome();
        g_server = new loopback::Server(true);
        QString error;
        // An ASSERT in a static function only returns from it; the server's error text tells why
        // nothing could be served.
        ASSERT_TRUE(g_server->start(&error)) << error.toStdString();
    }

    static void TearDownTestSuite()
    {
        delete g_server;
        g_server = nullptr;
    }

    void SetUp() override
    {
        // Every expected text that quotes the running version, such as "you have 1.0", depends on
        // this value.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        // A skip stored by an earlier test would otherwise hide the offers made here.
        QSettings().remove(QStringLiteral("updater/skippedVersion"));
        setMacOs(14, 5);
        // Removes the directory given by updateDir(false) with its contents, so no installer from
        // an earlier download carries over.
        UpdateChecker::updateDir(false).removeRecursively();
        // All routes are cleared first; the default installer route then serves 8192 bytes. Tests
        // that need a slow or failing download replace it with a "GET /files/T.dmg" route.
        g_server->setRoutes({});
        g_server->setRoute(QStringLiteral("/files/T.dmg"),
                           QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("t.dmg"), installerBytes(8192))}});
        // Request counts, such as the single installer GET checked in UpdateDialogButtons, start
        // from zero in each test.
        g_server->clearRequests();
    }

    void TearDown() override
    {
        closeMessageBoxes();
        // std::nullopt drops the version set by setMacOs.
        platform::setSystemVersionOverride(std::nullopt);
    }

    // Every checker in the fixture is built with this URL; serveFeed or a test's own route decides
    // what it answers.
    QUrl feedUrl() const { return g_server->url(QStringLiteral("/files/Tindrel.xml")); }

    void serveFeed(const QStringList &releases)
    {
        // The route can be replaced mid-test; the next check sees the new feed, which is how
        // several tests change the offered version.
        g_server->setRoute(QStringLiteral("/files/Tindrel.xml"), textReply(feed(releases)));
    }

    // A checker that has offered the update of the given feed.
    void offer(UpdateChecker &checker, const QStringList &releases)
    {
        serveFeed(releases);
        checker.check();
        ASSERT_TRUE(waitForCheck(checker));
        // The checker's error text is printed on failure, so a network or parse problem shows in
        // the log.
        ASSERT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable) << checker.error().toStdString();
    }

    static QPixmap icon()
    {
        // A plain 64x64 fill: the dialogs need a pixmap, but its content is never checked.
        QPixmap pixmap(64, 64);
        pixmap.fill(QColor(40, 110, 200));
        return pixmap;
    }
};

TEST(UpdateDialogText, ReleasePeriodCountsYearsMonthsDays)
{
    struct Case
    {
        QDate released;
        QDate today;
        const char *expected;
    };
    // The cases trace the edges. 2024-03-10 to 2026-03-09 is a day short of two years and gives "1
    // years". 2026-01-31 to 2026-03-09 is 37 days and gives "1 months". February 2026 has 28 days,
    // so 20 Feb to 9 Mar is 17 days. Gaps of 10 and exactly 14 days give an empty text. 2020-12-31
    // to 2026-01-01 gives "5 years". An invalid release date gives an empty text.
    const Case cases[] = {
        {QDate(2024, 3, 10), QDate(2026, 3, 9), "1 years"},
        {QDate(2026, 2, 20), QDate(2026, 3, 9), "17 days"},
        {QDate(2026, 1, 31), QDate(2026, 3, 9), "1 months"},
        {QDate(2026, 2, 27), QDate(2026, 3, 9), ""}, // 10 days: recent
        {QDate(2026, 2, 23), QDate(2026, 3, 9), ""}, // exactly 14 days
        {QDate(2020, 12, 31), QDate(2026, 1, 1), "5 years"},
        {QDate(), QDate(2026, 3, 9), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UpdateDialog::releasePeriod(c.released, c.today), QString::fromLatin1(c.expected))
            << c.released.toString(Qt::ISODate).toStdString();
}

TEST(UpdateDialogText, ReleaseNotesListChangesAndShowMarkupAsText)
{
    // The first entry shows a leading dash being stripped with or without a space, blank lines
    // dropped, trailing spaces trimmed, and bold only for a line starting with upper-case
    // CRITICAL. The second shows that an invalid date leaves out the date line and that markup is
    // escaped rather than rendered.
    const QVariantList history = {
        QVariantMap{{QStringLiteral("version"), QStringLiteral("1.1")},
                    {QStringLiteral("date"), QDate(2025, 3, 7)},
                    {QStringLiteral("changes"), QStringLiteral("- Faster PNG\n\n-CRITICAL: fixes data loss \ncritical but quiet")}},
        QVariantMap{{QStringLiteral("version"), QStringLiteral("1.0")},
                    {QStringLiteral("date"), QDate()},
                    {QStringLiteral("changes"), QStringLiteral("<script>alert(1)</script>\n<img src=\"http://evil/x.png\">")}},
    };
    // The date follows the system locale's short format, so the expected text is built the same
    // way instead of being fixed.
    const QString date = QLocale::system().toString(QDate(2025, 3, 7), QLocale::ShortFormat);
    EXPECT_EQ(UpdateDialog::releaseNotes(history),
              QStringLiteral("<b>Version 1.1</b><br/><i>") + date
                  + QStringLiteral("</i><br/><ul><li>Faster PNG</li><li><b>CRITICAL: fixes data loss</b></li>"
                                   "<li>critical but quiet</li></ul><br/>"
                                   "<b>Version 1.0</b><br/><ul><li>&lt;script&gt;alert(1)&lt;/script&gt;</li>"
                                   "<li>&lt;img src=&quot;http://evil/x.png&quot;&gt;</li></ul><br/>"));
}

TEST_F(UpdaterTest, UpdateDialogFillsItsHeadersFromTheHistory)
{
    const QDate today = QDate::currentDate();
    struct Case
    {
        const char *name;
        QStringList releases;
        bool periodShown;
        QString numUpdates; // empty: the fourth header is hidden
    };
    // The third case's oldest release, 1.0, is the running version: its two-year age sets the
    // period, but only 1.1 and 1.2 are counted, giving 2. In the last case the running version is
    // not in the feed, so all three releases count and the period still shows. When every release
    // is at most 10 days old, neither header shows.
    const QList<Case> cases = {
        {"one recent release", {dated(QStringLiteral("1.1"), today.addDays(-3))}, false, {}},
        {"recent releases", {dated(QStringLiteral("1.1"), today.addDays(-3)), dated(QStringLiteral("1.0"), today.addDays(-10))}, false, {}},
        {"the running version counts for the period, not the count",
         {dated(QStringLiteral("1.2"), today.addDays(-3)), dated(QStringLiteral("1.1"), today.addDays(-40)),
          dated(QStringLiteral("1.0"), today.addYears(-2))},
         true, QStringLiteral("2")},
        {"three newer releases", {dated(QStringLiteral("1.3"), today), dated(QStringLiteral("1.2"), today), dated(QStringLiteral("1.1"), today.addMonths(-3))},
         true, QStringLiteral("3")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new checker for each case, so one case's offer cannot leak into the next.
        UpdateChecker checker(feedUrl(), nullptr);
        offer(checker, c.releases);
        // Built after the offer has finished, so the dialog sees the full history.
        UpdateDialog dialog(icon(), &checker, nullptr);
        auto *h1 = dialog.findChild<QLabel *>(QStringLiteral("labelHeader1"));
        auto *h2 = dialog.findChild<QLabel *>(QStringLiteral("labelHeader2"));
        auto *h3 = dialog.findChild<QLabel *>(QStringLiteral("labelHeader3"));
        auto *h4 = dialog.findChild<QLabel *>(QStringLiteral("labelHeader4"));
        EXPECT_EQ(h1->text(), QStringLiteral("A new version of <b>TindrelTests</b> is available!"));
        EXPECT_EQ(h2->text(), QStringLiteral("TindrelTests <b>%1</b> is available - you have <b>1.0</b>. Would you like to download it now?")
                                  .arg(checker.latestVersion()));
        // isHidden rather than isVisible: the dialog is never shown, so isVisible would be false
        // for every label.
        EXPECT_EQ(!h3->isHidden(), c.periodShown) << h3->text().toStdString();
        EXPECT_EQ(!h4->isHidden(), !c.numUpdates.isEmpty());
        if (!c.numUpdates.isEmpty())
            EXPECT_EQ(h4->text(), QStringLiteral("Since then, <b>%1</b> versions have been released.").arg(c.numUpdates));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Update available!"));
        EXPECT_TRUE(dialog.findChild<QLabel *>(QStringLiteral("labelError"))->isHidden());
    }
}

TEST_F(UpdaterTest, UpdateDialogButtons)
{
    UpdateChecker checker(feedUrl(), nullptr);
    offer(checker, {dated(QStringLiteral("1.2"), QDate::currentDate().addDays(-1), QStringLiteral("- New <b>look</b>\n- CRITICAL: safer writes")),
                    dated(QStringLiteral("1.1"), QDate::currentDate().addMonths(-2), QStringLiteral("- Fixes")),
                    dated(QStringLiteral("1.0"), QDate::currentDate().addYears(-1), QStringLiteral("- First release"))});
    {
        UpdateDialog dialog(icon(), &checker, nullptr);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, waits::kCeilingMs));
        // The size is checked only after the window is exposed.
        EXPECT_EQ(dialog.size(), QSize(605, 438));
        // The plain text still holds "<b>", which shows the markup in the changes is displayed
        // literally.
        EXPECT_TRUE(dialog.findChild<QTextBrowser *>(QStringLiteral("textBrowser"))->toPlainText().contains(QStringLiteral("New <b>look</b>")));
        screenshot(&dialog, QStringLiteral("UpdateDialog"));
        auto *install = dialog.findChild<QPushButton *>(QStringLiteral("installButton"));
        EXPECT_TRUE(install->isDefault());
        EXPECT_EQ(install->text(), QStringLiteral("Install update"));
        EXPECT_EQ(dialog.findChild<QPushButton *>(QStringLiteral("skipButton"))->text(), QStringLiteral("Skip this version"));
        EXPECT_EQ(dialog.findChild<QPushButton *>(QStringLiteral("latterButton"))->text(), QStringLiteral("Remind later"));
        // Return presses the default button: the download starts.
        QTest::keyClick(&dialog, Qt::Key_Return);
        // The state changes at once on the key press; the download finishes later, hence the wait
        // for InstallAvailable or Error.
        EXPECT_EQ(checker.currentState(), UpdateChecker::Downloading);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
        ASSERT_EQ(checker.currentState(), UpdateChecker::InstallAvailable);
    }
    {
        // With the installer ready, "Install update" installs at once (and fails here with a reason).
        UpdateDialog dialog(icon(), &checker, nullptr);
        dialog.findChild<QPushButton *>(QStringLiteral("installButton"))->click();
        EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
        // The installer was fetched only once: installing uses the file that has already been
        // downloaded.
        EXPECT_TRUE(g_server->requests(QStringLiteral("GET"), QStringLiteral("/files/T.dmg")).size() == 1);
    }
    {
        // An error text is shown in red, as text, and blocks installing and skipping.
        UpdateDialog dialog(icon(), &checker, nullptr);
        auto *error = dialog.findChild<QLabel *>(QStringLiteral("labelError"));
        EXPECT_FALSE(error->isHidden());
        // The label shows the checker's error exactly, and PlainText keeps any markup in it from
        // being rendered.
        EXPECT_EQ(error->text(), checker.error());
        EXPECT_EQ(error->textFormat(), Qt::PlainText);
        EXPECT_FALSE(dialog.findChild<QPushButton *>(QStringLiteral("installButton"))->isEnabled());
        EXPECT_FALSE(dialog.findChild<QPushButton *>(QStringLiteral("skipButton"))->isEnabled());
    }
    // A new checker, because the first one is now in Error and the remaining buttons need a plain
    // offer.
    UpdateChecker fresh(feedUrl(), nullptr);
    offer(fresh, {dated(QStringLiteral("1.2"), QDate::currentDate())});
    {
        UpdateDialog dialog(icon(), &fresh, nullptr);
        dialog.show();
        dialog.findChild<QPushButton *>(QStringLiteral("latterButton"))->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.isVisible());
        // Remind later rejects the dialog without storing a skip.
        EXPECT_FALSE(UpdateDialog::isVersionSkipped(QStringLiteral("1.2")));
        // The same dialog is shown again to test the second button.
        dialog.show();
        dialog.findChild<QPushButton *>(QStringLiteral("skipButton"))->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_TRUE(UpdateDialog::isVersionSkipped(QStringLiteral("1.2")));
        // A skip matches the version string exactly, so a skip of "1.2" does not cover "1.2.0".
        EXPECT_FALSE(UpdateDialog::isVersionSkipped(QStringLiteral("1.2.0")));
        // Neither button changes the checker: the offer stands.
        EXPECT_EQ(fresh.currentState(), UpdateChecker::UpdateAvailable);
    }
}

TEST_F(UpdaterTest, DownloadDialogFollowsTheDownload)
{
    // The installer arrives slowly enough to watch: a part now, the rest only after the stall.
    const QByteArray image = installerBytes(10 * 1024 * 1024);
    // The first 1 MiB comes at once, then the reply stalls for twice the wait ceiling, so the
    // download is still running when Cancel is clicked.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("big.dmg"), image)},
                                   {QStringLiteral("stall_after"), 1024 * 1024},
                                   {QStringLiteral("stall_seconds"), 2 * waits::kCeilingMs / 1000}});
    UpdateChecker checker(feedUrl(), nullptr);
    offer(checker, {dated(QStringLiteral("1.1"), QDate::currentDate())});
    checker.download();
    // Heap-allocated and deleted by the test; it is visible right after construction, with no
    // show() call, as the next assertion requires.
    auto *dialog = new DownloadDialog(icon(), &checker, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Updating TindrelTests"));
    auto *status = dialog->findChild<QLabel *>(QStringLiteral("statusLabel"));
    auto *progress = dialog->findChild<QLabel *>(QStringLiteral("progressLabel"));
    auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QPushButton *cancel = box->button(QDialogButtonBox::Cancel);
    QPushButton *apply = box->button(QDialogButtonBox::Apply);
    EXPECT_EQ(status->text(), QStringLiteral("Downloading update..."));
    EXPECT_EQ(status->font().weight(), QFont::Bold);
    EXPECT_FALSE(cancel->isHidden());
    EXPECT_TRUE(apply->isHidden());
    EXPECT_EQ(apply->text(), QStringLiteral("Exit and install"));

    // Emitted by hand to get fixed numbers: with 1 MB taken as 1048576 bytes, 1572864 gives "1.5
    // MB" and 10485760 gives "10.0 MB", and the bar's maximum takes the total.
    emit checker.progressChanged(1572864, 10485760);
    EXPECT_EQ(progress->text(), QStringLiteral("1.5 MB of 10.0 MB"));
    EXPECT_EQ(dialog->findChild<QProgressBar *>(QStringLiteral("progressBar"))->maximum(), 10485760);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, waits::kCeilingMs));
    screenshot(dialog, QStringLiteral("DownloadDialog"));

    // Cancel rejects the dialog, which cancels the download; the offer stands.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker.receivedSize() >= 1024 * 1024; }, waits::kCeilingMs));
    cancel->click();
    // Cancelling puts the checker back to UpdateAvailable at once, not to Error.
    EXPECT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
    EXPECT_FALSE(dialog->isVisible());
    delete dialog;

    // A complete download switches to "Ready to install..." with both buttons.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"), QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("s.dmg"), installerBytes(5000))}});
    checker.download();
    // This dialog is built while the checker is already Downloading, after download() was called.
    dialog = new DownloadDialog(icon(), &checker, nullptr);
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
    // Widgets are looked up again because the earlier pointers belonged to the deleted dialog.
    status = dialog->findChild<QLabel *>(QStringLiteral("statusLabel"));
    box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    EXPECT_EQ(status->text(), QStringLiteral("Ready to install..."));
    EXPECT_FALSE(box->button(QDialogButtonBox::Cancel)->isHidden());
    EXPECT_FALSE(box->button(QDialogButtonBox::Apply)->isHidden());

    // "Exit and install": Installing..., Cancel disabled, Apply hidden, install half a second later.
    box->button(QDialogButtonBox::Apply)->click();
    EXPECT_EQ(status->text(), QStringLiteral("Installing..."));
    EXPECT_FALSE(box->button(QDialogButtonBox::Cancel)->isEnabled());
    EXPECT_TRUE(box->button(QDialogButtonBox::Apply)->isHidden());
    // The install has not started yet, so the state is still InstallAvailable right after the
    // click.
    EXPECT_EQ(checker.currentState(), UpdateChecker::InstallAvailable);
    // The install fails in this environment, and that Error is what this waits for.
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::Error}, waits::kCeilingMs));
    EXPECT_FALSE(dialog->isVisible()); // the error closes it
    delete dialog;
}

TEST_F(UpdaterTest, ManualChecksShowTheirOutcomeAndSilentOnesDoNot)
{
    Updater updater(feedUrl(), icon(), nullptr);
    // The test reaches the Updater's checker only to wait on its states.
    UpdateChecker *checker = updater.checker();
    // The final count shows one checked signal per check() call, whether silent or manual.
    QSignalSpy checks(&updater, &Updater::checked);

    // Silent and up to date: nothing.
    serveFeed({dated(QStringLiteral("1.0"), QDate::currentDate())});
    updater.check();
    // The signal comes from check() itself, before the feed has answered.
    EXPECT_EQ(checks.count(), 1);
    EXPECT_TRUE(updater.lastCheckUpdate().isValid());
    ASSERT_TRUE(waitForCheck(*checker));
    // A short pause lets any queued box appear before asserting that none did.
    QTest::qWait(100);
    EXPECT_TRUE(messageBoxes().isEmpty());

    // Manual: the checking window while the feed is slow, then the box.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       QJsonObject{{QStringLiteral("delay"), 1}, {QStringLiteral("body"), feed({dated(QStringLiteral("1.0"), QDate::currentDate())})}});
    // Silence is turned off only around the call and restored at once, so the check keeps the mode
    // it started with.
    updater.setSilent(false);
    updater.check();
    updater.setSilent(true);
    ASSERT_NE(updater.currentInfoDialog(), nullptr);
    UpdateInfoDialog *info = updater.currentInfoDialog();
    EXPECT_TRUE(info->isVisible());
    EXPECT_EQ(info->windowTitle(), QStringLiteral("Update"));
    EXPECT_EQ(info->findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("Checking for update..."));
    // Exposed, unless the feed answers first: a busy machine may take longer than its delay.
    const QPointer<UpdateInfoDialog> checking(info);
    const auto open = [&] { return checking && checking->isVisible(); };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !open() || (checking->windowHandle() && checking->windowHandle()->isExposed()); },
        waits::kCeilingMs));
    if (open())
        screenshot(info, QStringLiteral("UpdateInfoDialog"));
    ASSERT_TRUE(QTest::qWaitFor([] { return !messageBoxes().isEmpty(); }, waits::kCeilingMs));
    // The checking window is gone once the outcome box is up.
    EXPECT_EQ(updater.currentInfoDialog(), nullptr);
    QMessageBox *box = messageBoxes().first();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("TindrelTests"));
    EXPECT_EQ(box->text(), QStringLiteral("You have the latest version (1.0)"));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box, waits::kCeilingMs));
    screenshot(box, QStringLiteral("UpToDateBox"));
    closeMessageBoxes();

    // Without network: silent checks stay quiet, a manual one says what failed.
    checker->setCheckUrl(loopback::closedPortUrl(QStringLiteral("/files/Tindrel.xml")));
    updater.check();
    ASSERT_TRUE(waitForCheck(*checker));
    // A silent check that fails ends in UpToDate, not Error, and shows nothing.
    EXPECT_EQ(checker->currentState(), UpdateChecker::UpToDate);
    QTest::qWait(100);
    EXPECT_TRUE(messageBoxes().isEmpty());
    updater.setSilent(false);
    updater.check();
    updater.setSilent(true);
    ASSERT_TRUE(QTest::qWaitFor([] { return !messageBoxes().isEmpty(); }, waits::kCeilingMs));
    box = messageBoxes().first();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Failed to update"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Can't check for update: "))) << box->text().toStdString();
    // PlainText keeps the network error text from being read as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box, waits::kCeilingMs));
    screenshot(box, QStringLiteral("ErrorBox"));
    closeMessageBoxes();
    // One signal for each of the four check() calls.
    EXPECT_EQ(checks.count(), 4);
}

// A manual check asked for while a timed one waits on a stalled feed shows its window and its
// outcome, although the checker was already checking.
TEST_F(UpdaterTest, AManualCheckDuringAStalledSilentOneShowsItsWindow)
{
    Updater updater(feedUrl(), icon(), nullptr);
    UpdateChecker *checker = updater.checker();
    // An empty body held back for twice the wait ceiling keeps the timed check in Checking for the
    // rest of the test.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       QJsonObject{{QStringLiteral("delay"), 2 * waits::kCeilingMs / 1000}, {QStringLiteral("body"), QString()}});
    updater.check();
    ASSERT_EQ(checker->currentState(), UpdateChecker::Checking);
    EXPECT_EQ(updater.currentInfoDialog(), nullptr);

    // Swapped while the first request is still waiting; the box below reports 1.0 from this feed
    // long before the stalled reply is due.
    serveFeed({dated(QStringLiteral("1.0"), QDate::currentDate())});
    updater.setSilent(false);
    updater.check();
    updater.setSilent(true);
    // The window appears even though the checker was already Checking when check() was called.
    ASSERT_NE(updater.currentInfoDialog(), nullptr);
    EXPECT_TRUE(updater.currentInfoDialog()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([] { return !messageBoxes().isEmpty(); }, waits::kCeilingMs));
    EXPECT_EQ(updater.currentInfoDialog(), nullptr);
    EXPECT_EQ(messageBoxes().first()->text(), QStringLiteral("You have the latest version (1.0)"));
}

TEST_F(UpdaterTest, UpdatesAreOfferedUnlessSkippedAndDownloadsShowTheirDialog)
{
    Updater updater(feedUrl(), icon(), nullptr);
    UpdateChecker *checker = updater.checker();
    serveFeed({dated(QStringLiteral("1.1"), QDate::currentDate())});
    updater.check(); // silent: the offer is shown all the same
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater.currentUpdateDialog() && updater.currentUpdateDialog()->isVisible(); }, waits::kCeilingMs));
    UpdateDialog *first = updater.currentUpdateDialog();
    // A second check puts up a new update dialog instead of keeping the first.
    updater.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater.currentUpdateDialog() && updater.currentUpdateDialog() != first; }, waits::kCeilingMs));

    // Install update: the download dialog opens by itself and follows the checker.
    updater.currentUpdateDialog()->findChild<QPushButton *>(QStringLiteral("installButton"))->click();
    // The download dialog exists as soon as the button is clicked, before any data arrives.
    ASSERT_NE(updater.currentDownloadDialog(), nullptr);
    ASSERT_TRUE(waitForState(*checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
    DownloadDialog *download = updater.currentDownloadDialog();
    ASSERT_NE(download, nullptr);
    EXPECT_TRUE(download->isVisible());
    EXPECT_EQ(download->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Ready to install..."));

    // Skipped: neither timed nor manual checks show it again.
    QSettings().setValue(QStringLiteral("updater/skippedVersion"), QStringLiteral("1.1"));
    updater.check();
    ASSERT_TRUE(waitForCheck(*checker));
    // The dialog left over from before; it must not change after the two checks below.
    UpdateDialog *before = updater.currentUpdateDialog();
    updater.setSilent(false);
    updater.check();
    updater.setSilent(true);
    ASSERT_TRUE(waitForCheck(*checker));
    // A short pause so a late dialog or box would still be caught.
    QTest::qWait(200);
    EXPECT_EQ(updater.currentUpdateDialog(), before);
    EXPECT_TRUE(messageBoxes().isEmpty());
    EXPECT_EQ(updater.currentInfoDialog(), nullptr);

    // A newer version is offered again.
    serveFeed({dated(QStringLiteral("1.2"), QDate::currentDate())});
    updater.check();
    // A different dialog pointer means the 1.2 offer was shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater.currentUpdateDialog() != before; }, waits::kCeilingMs));
}

TEST_F(UpdaterTest, TimerChecksOnlyWhenDueAndIgnoresForeignTimers)
{
    Updater updater(feedUrl(), icon(), nullptr);
    serveFeed({dated(QStringLiteral("1.0"), QDate::currentDate())});
    QSignalSpy checks(&updater, &Updater::checked);
    // Invoked by name through the meta-object system, so startUpdateTimer must stay a slot or
    // Q_INVOKABLE.
    ASSERT_TRUE(QMetaObject::invokeMethod(&updater, "startUpdateTimer"));
    const int id = updater.updateTimerId();
    ASSERT_GT(id, 0);

    // A timer event whose id is not the update timer's must not start a check.
    QTimerEvent foreign(id + 1000);
    QCoreApplication::sendEvent(&updater, &foreign);
    EXPECT_EQ(checks.count(), 0);

    QTimerEvent tick(id);
    // An hour since the last check is not due; with the last check two days ago, interval 0 turns
    // timed checks off, while 1440 makes it due; an invalid last-check time is always due.
    updater.setLastCheckUpdate(QDateTime::currentDateTime().addSecs(-60 * 60));
    QCoreApplication::sendEvent(&updater, &tick); // an hour ago: not due
    EXPECT_EQ(checks.count(), 0);
    updater.setLastCheckUpdate(QDateTime::currentDateTime().addDays(-2));
    updater.setUpdateInterval(0);
    QCoreApplication::sendEvent(&updater, &tick); // timed checks are off
    EXPECT_EQ(checks.count(), 0);
    updater.setUpdateInterval(1440);
    QCoreApplication::sendEvent(&updater, &tick);
    EXPECT_EQ(checks.count(), 1);
    updater.setLastCheckUpdate(QDateTime());
    QCoreApplication::sendEvent(&updater, &tick); // never checked: due
    EXPECT_EQ(checks.count(), 2);
    // Lets the check from the last tick finish before the updater is destroyed.
    ASSERT_TRUE(waitForCheck(*updater.checker()));
}

TEST_F(UpdaterTest, TheOldestReleaseWithoutADateIsSkippedForThePeriod)
{
    const QDate today = QDate::currentDate();
    const QString url = g_server->url(QStringLiteral("/files/T.dmg")).toString();
    struct Case
    {
        const char *name;
        QStringList releases;
        QString period; // empty: the third header is hidden
    };
    // In the first case the oldest release's date is not in the day/month/year form that dated()
    // writes, so it is passed over and the period comes from 1.1, two years and a day old, giving
    // "2 years". In the second case only a 3-day-old date remains, so the header stays hidden.
    const QList<Case> cases = {
        {"the next older date counts",
         {dated(QStringLiteral("1.2"), today.addDays(-3)), dated(QStringLiteral("1.1"), today.addYears(-2).addDays(-1)),
          release(QStringLiteral("1.0"), url, QStringLiteral("<date>2020-01-01</date>"))},
         QStringLiteral("2 years")},
        {"only recent dates are left",
         {dated(QStringLiteral("1.1"), today.addDays(-3)), release(QStringLiteral("1.0"), url)}, {}},
        {"no dates at all", {release(QStringLiteral("1.1"), url), release(QStringLiteral("1.0"), url)}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateChecker checker(feedUrl(), nullptr);
        offer(checker, c.releases);
        UpdateDialog dialog(icon(), &checker, nullptr);
        auto *h3 = dialog.findChild<QLabel *>(QStringLiteral("labelHeader3"));
        // Hidden exactly when no period is expected.
        EXPECT_EQ(h3->isHidden(), c.period.isEmpty());
        if (!c.period.isEmpty())
            EXPECT_EQ(h3->text(), QStringLiteral("Your version was released more than <b>%1</b> ago.").arg(c.period));
    }
}

TEST_F(UpdaterTest, DownloadAndInstallErrorsShowAfterASilentCheck)
{
    Updater updater(feedUrl(), icon(), nullptr);
    UpdateChecker *checker = updater.checker();
    serveFeed({dated(QStringLiteral("1.1"), QDate::currentDate())});
    // Starts a silent check and returns whether the offer arrives within 30 seconds.
    const auto offered = [&] {
        updater.check(); // silent
        return QTest::qWaitFor([&] { return checker->currentState() == UpdateChecker::UpdateAvailable; }, 30000);
    };
    // Returns the first visible box's text after checking its title and closing it, or an empty
    // string after 60 seconds without one; an empty string then fails the startsWith checks below.
    const auto errorBox = [] {
        if (!QTest::qWaitFor([] { return !messageBoxes().isEmpty(); }, 60000))
            return QString();
        QMessageBox *box = messageBoxes().first();
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Failed to update"));
        const QString text = box->text();
        closeMessageBoxes();
        return text;
    };

    // The download fails.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("status"), 404}, {QStringLiteral("body"), QStringLiteral("gone")}});
    ASSERT_TRUE(offered());
    checker->download();
    EXPECT_TRUE(errorBox().startsWith(QStringLiteral("Can't get update: ")));

    // The download fails after another silent check came while it ran.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("d.dmg"), installerBytes(50000))},
                                   {QStringLiteral("delay"), 2}, {QStringLiteral("drop_after"), 20000}});
    ASSERT_TRUE(offered());
    checker->download();
    // This check arrives while the download is still running; the error box must still appear.
    updater.check();
    EXPECT_TRUE(errorBox().startsWith(QStringLiteral("Can't get update: ")));

    // The installation fails (it always does here).
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("e.dmg"), installerBytes(5000))}});
    ASSERT_TRUE(offered());
    checker->download();
    ASSERT_TRUE(waitForState(*checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}, 60000));
    ASSERT_EQ(checker->currentState(), UpdateChecker::InstallAvailable) << checker->error().toStdString();
    // install() is called directly on the checker, with no dialog open; the error box must still
    // appear.
    checker->install();
    EXPECT_TRUE(errorBox().startsWith(QStringLiteral("Can't install update. You can run the downloaded installer manually: ")));
}

TEST_F(UpdaterTest, AClosedDownloadDialogReopensReadyToInstall)
{
    Updater updater(feedUrl(), icon(), nullptr);
    UpdateChecker *checker = updater.checker();
    // The delayed reply keeps the checker in Downloading long enough to hide the dialog first.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("c.dmg"), installerBytes(40000))},
                                   {QStringLiteral("delay"), 2}});
    serveFeed({dated(QStringLiteral("1.1"), QDate::currentDate())});
    updater.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater.currentUpdateDialog() && updater.currentUpdateDialog()->isVisible(); }, 30000));
    updater.currentUpdateDialog()->findChild<QPushButton *>(QStringLiteral("installButton"))->click();
    ASSERT_EQ(checker->currentState(), UpdateChecker::Downloading);
    DownloadDialog *first = updater.currentDownloadDialog();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->isVisible());

    // Out of sight without being cancelled: the download goes on.
    first->hide();
    EXPECT_EQ(checker->currentState(), UpdateChecker::Downloading);
    ASSERT_TRUE(waitForState(*checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}, 60000));
    ASSERT_EQ(checker->currentState(), UpdateChecker::InstallAvailable) << checker->error().toStdString();
    // When the download finishes, the Updater has a visible download dialog again, whether it
    // reuses the hidden one or builds a new one.
    DownloadDialog *shown = updater.currentDownloadDialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Ready to install..."));
    auto *box = shown->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    EXPECT_FALSE(box->button(QDialogButtonBox::Cancel)->isHidden());
    EXPECT_FALSE(box->button(QDialogButtonBox::Apply)->isHidden());
}

TEST_F(UpdaterTest, ACheckDuringADownloadKeepsItsDialog)
{
    Updater updater(feedUrl(), icon(), nullptr);
    UpdateChecker *checker = updater.checker();
    // A longer delay keeps the download running while both checks below are made.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("k.dmg"), installerBytes(40000))},
                                   {QStringLiteral("delay"), 3}});
    serveFeed({dated(QStringLiteral("1.1"), QDate::currentDate())});
    updater.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater.currentUpdateDialog() && updater.currentUpdateDialog()->isVisible(); }, 30000));
    updater.currentUpdateDialog()->findChild<QPushButton *>(QStringLiteral("installButton"))->click();
    DownloadDialog *dialog = updater.currentDownloadDialog();
    ASSERT_NE(dialog, nullptr);

    // A timed check and a manual one while the installer is on its way.
    serveFeed({dated(QStringLiteral("1.2"), QDate::currentDate())});
    // One timed and one manual check while Downloading; neither may change the state, replace the
    // dialog or show a box.
    updater.check();
    updater.setSilent(false);
    updater.check();
    updater.setSilent(true);
    EXPECT_EQ(checker->currentState(), UpdateChecker::Downloading);
    EXPECT_EQ(updater.currentDownloadDialog(), dialog);
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(waitForState(*checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}, 60000));
    ASSERT_EQ(checker->currentState(), UpdateChecker::InstallAvailable) << checker->error().toStdString();
    ASSERT_EQ(updater.currentDownloadDialog(), dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Ready to install..."));
    // latestVersion still reports 1.1, not the 1.2 now being served.
    EXPECT_EQ(checker->latestVersion(), QStringLiteral("1.1"));
    EXPECT_TRUE(messageBoxes().isEmpty());
}

} // namespace
