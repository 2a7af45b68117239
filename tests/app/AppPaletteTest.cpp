/*
 * Checks AppPalette, which turns a QPalette into a set of named colour keys, along with the free
 * function mac_systemColor and the static mixer mixedColor. Role keys come from the palette given
 * to setPalette, system-colour keys come from mac_systemColor, which reads the application
 * palette, and derived keys come from mixedColor. Tests that change the application palette save
 * it first and restore it at the end, because later tests read it too. Keys are recomputed only by
 * setPalette or updateColorProperties, so changing the colour group alone leaves them as they
 * were.
 */
#include "app/AppPalette.h"

#include <QGuiApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Reads one key as a QColor, so a test can compare it directly with an expected colour.
QColor key(const AppPalette &palette, const char *name)
{
    return palette.value(QString::fromLatin1(name)).value<QColor>();
}

// The 28 names mac_systemColor must recognise. The lookup is exact, so any other spelling must
// give an invalid colour.
const char *const kSystemNames[] = {
    "textColor", "selectedTextColor", "placeholderTextColor", "textBackgroundColor",
    "selectedTextBackgroundColor", "keyboardFocusIndicatorColor", "unemphasizedSelectedTextColor",
    "unemphasizedSelectedTextBackgroundColor", "linkColor", "separatorColor", "selectedContentBackgroundColor",
    "unemphasizedSelectedContentBackgroundColor", "selectedMenuItemTextColor", "labelColor", "secondaryLabelColor",
    "quaternaryLabelColor", "gridColor", "headerTextColor", "controlColor", "controlBackgroundColor",
    "controlTextColor", "selectedControlColor", "selectedControlTextColor", "windowBackgroundColor",
    "windowFrameColor", "underPageBackgroundColor", "controlAccentColor", "alternatingContentBackgroundColor"};

// Every role here has a different colour, so each expected value shows which role a key was taken
// from. The light ToolTipBase lets a test show that toolTipBase is not copied from it.
QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(40, 40, 44));
    p.setColor(QPalette::WindowText, QColor(230, 230, 230));
    p.setColor(QPalette::Base, QColor(28, 28, 30));
    p.setColor(QPalette::AlternateBase, QColor(36, 36, 40));
    p.setColor(QPalette::Text, QColor(240, 240, 240));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::Mid, QColor(80, 80, 84));
    p.setColor(QPalette::Dark, QColor(20, 20, 22));
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 200));
    return p;
}

} // namespace

TEST(AppPaletteTest, MixedColorWeightsTruncatesAndClamps)
{
    // Inside 0..1 the weight is the first colour's share: 0.6 of black and 0.4 of white gives 0.4
    // × 255 = 102 per channel.
    EXPECT_EQ(AppPalette::mixedColor(Qt::black, Qt::white, 0.6), QColor(102, 102, 102));
    // Outside 0..1 the expected result is one of the inputs unchanged: the first below zero, the
    // second above one.
    EXPECT_EQ(AppPalette::mixedColor(Qt::black, Qt::white, -0.1), QColor(Qt::black));
    EXPECT_EQ(AppPalette::mixedColor(Qt::black, Qt::white, 1.5), QColor(Qt::white));
    // Truncation, not rounding: 0.5 * 255 = 127.5.
    EXPECT_EQ(AppPalette::mixedColor(Qt::white, Qt::black, 0.5), QColor(127, 127, 127));
    // Alphas are ignored: the result is opaque.
    const QColor mixed = AppPalette::mixedColor(QColor(255, 0, 0, 10), QColor(0, 0, 255, 20), 0.25);
    // Red channel 0.25 × 255 = 63.75 truncates to 63, and blue channel 0.75 × 255 = 191.25
    // truncates to 191.
    EXPECT_EQ(mixed, QColor(63, 0, 191));
    EXPECT_EQ(mixed.alpha(), 255);
}

TEST(AppPaletteTest, SystemColorKnowsExactlyTheAppKitNames)
{
    for (const char *name : kSystemNames) {
        // Each listed name must give a valid colour that is fully opaque.
        const QColor color = mac_systemColor(QString::fromLatin1(name));
        EXPECT_TRUE(color.isValid()) << name;
        EXPECT_EQ(color.alpha(), 255) << name;
    }
    // Wrong case, a prefix, the empty name, an unlisted name and a trailing space all miss, which
    // shows the match is exact and case-sensitive.
    for (const char *name : {"LabelColor", "labelcolor", "label", "", "systemBlueColor", "textColor "})
        EXPECT_FALSE(mac_systemColor(QString::fromLatin1(name)).isValid()) << name;
}

TEST(AppPaletteTest, SystemColorsFollowTheApplicationPalette)
{
    // The application palette is global state. It is restored at the end, and the checks use
    // EXPECT so that a failure does not skip the restore.
    const QPalette saved = QGuiApplication::palette();
    QGuiApplication::setPalette(darkPalette());
    // Each system name maps to one role of the application palette: labelColor to WindowText,
    // controlBackgroundColor to Base, controlAccentColor to Highlight, separatorColor to Mid,
    // underPageBackgroundColor to Dark and windowBackgroundColor to Window.
    EXPECT_EQ(mac_systemColor(QStringLiteral("labelColor")), QColor(230, 230, 230));
    EXPECT_EQ(mac_systemColor(QStringLiteral("controlBackgroundColor")), QColor(28, 28, 30));
    EXPECT_EQ(mac_systemColor(QStringLiteral("controlAccentColor")), QColor(10, 132, 255));
    EXPECT_EQ(mac_systemColor(QStringLiteral("separatorColor")), QColor(80, 80, 84));
    EXPECT_EQ(mac_systemColor(QStringLiteral("underPageBackgroundColor")), QColor(20, 20, 22));
    EXPECT_EQ(mac_systemColor(QStringLiteral("windowBackgroundColor")), QColor(40, 40, 44));
    QGuiApplication::setPalette(saved);
}

TEST(AppPaletteTest, VocabularyHasFortyNineValidKeys)
{
    AppPalette palette;
    palette.setPalette(QGuiApplication::palette());
    // The key count is fixed, so adding or removing a key fails here.
    EXPECT_EQ(palette.keys().size(), 49);
    for (const QString &name : palette.keys()) {
        const QColor color = palette.value(name).value<QColor>();
        EXPECT_TRUE(color.isValid()) << qPrintable(name);
    }
    for (const char *name : {"windowText", "placeholderText", "label", "selectedMenuItemText", "separator", "accent",
                             "muted", "subtle", "faint", "disabled", "hover", "error", "success", "warning",
                             "listRowEven", "listRowOdd", "listRowSelected", "panelBackground", "toolbar",
                             "inputBackground", "inputBorder", "inputBorderFocus"})
        EXPECT_TRUE(palette.contains(QString::fromLatin1(name))) << name;
    // These three keys are fixed colours that do not depend on any palette.
    EXPECT_EQ(key(palette, "error"), QColor(QStringLiteral("#ff6b6b")));
    EXPECT_EQ(key(palette, "success"), QColor(QStringLiteral("#51cf66")));
    EXPECT_EQ(key(palette, "warning"), QColor(QStringLiteral("#f5a623")));
}

TEST(AppPaletteTest, KeysComeFromRolesSystemColoursAndMixesInOrder)
{
    const QPalette saved = QGuiApplication::palette();
    const QPalette dark = darkPalette();
    // The system colours come from the application palette, the roles from the palette given.
    QGuiApplication::setPalette(dark);
    // own differs from the application palette only in Text and Base. A key showing dark's value
    // for these came from a system colour, and a key showing own's value came from the given
    // palette.
    QPalette own = dark;
    own.setColor(QPalette::Text, QColor(200, 0, 0));
    own.setColor(QPalette::Base, QColor(0, 0, 100));
    AppPalette palette;
    palette.setPalette(own);

    EXPECT_EQ(key(palette, "window"), QColor(40, 40, 44));
    // toolTipBase copies window and toolTipText copies windowText, so the palette's ToolTipBase is
    // ignored.
    EXPECT_EQ(key(palette, "toolTipBase"), key(palette, "window")); // not the palette's tool-tip colour
    EXPECT_EQ(key(palette, "toolTipText"), key(palette, "windowText"));
    // System colours replace these role keys.
    EXPECT_EQ(key(palette, "text"), QColor(240, 240, 240));
    EXPECT_EQ(key(palette, "base"), QColor(28, 28, 30));
    EXPECT_EQ(key(palette, "highlight"), QColor(10, 132, 255));
    EXPECT_EQ(key(palette, "accent"), key(palette, "highlight"));
    // Mixes use the palette's own text and window, not the system colours above.
    EXPECT_EQ(key(palette, "muted"), AppPalette::mixedColor(QColor(200, 0, 0), QColor(40, 40, 44), 0.5));
    EXPECT_EQ(key(palette, "hover"), AppPalette::mixedColor(QColor(200, 0, 0), QColor(40, 40, 44), 0.15));
    // listRowSelected mixes highlight with (28, 28, 30), the application palette's Base, not with
    // own's (0, 0, 100).
    EXPECT_EQ(key(palette, "listRowSelected"),
              AppPalette::mixedColor(QColor(10, 132, 255), QColor(28, 28, 30), 0.6));
    EXPECT_EQ(key(palette, "panelBackground"), mac_systemColor(QStringLiteral("underPageBackgroundColor")));
    EXPECT_EQ(key(palette, "separator"), mac_systemColor(QStringLiteral("separatorColor")));
    EXPECT_EQ(key(palette, "inputBorder"), mac_systemColor(QStringLiteral("separatorColor")));
    EXPECT_EQ(key(palette, "listRowOdd"), mac_systemColor(QStringLiteral("alternatingContentBackgroundColor")));
    EXPECT_EQ(key(palette, "label"), mac_systemColor(QStringLiteral("labelColor")));
    QGuiApplication::setPalette(saved);
}

TEST(AppPaletteTest, ColorGroupChangesNoKeyUntilRecomputed)
{
    QPalette p = darkPalette();
    p.setColor(QPalette::Disabled, QPalette::Window, QColor(1, 2, 3));
    AppPalette palette;
    palette.setPalette(p);
    QSignalSpy spy(&palette, &AppPalette::colorGroupChanged);
    // Setting the value through the property system goes through setColorGroup and emits once with
    // the new value.
    palette.setProperty("colorGroup", 1);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1);
    EXPECT_EQ(palette.colorGroup(), 1);
    // This is still the Active group's window colour, because a group change alone recomputes
    // nothing.
    EXPECT_EQ(key(palette, "window"), QColor(40, 40, 44));
    palette.setColorGroup(1);
    EXPECT_EQ(spy.count(), 1); // unchanged value: no signal
    palette.setColorGroup(42);
    // 42 is not a QPalette colour group, so the value stays 1, which is QPalette::Disabled.
    EXPECT_EQ(palette.colorGroup(), 1); // no such group
    palette.updateColorProperties();
    // After recomputing, window comes from the Disabled group set above.
    EXPECT_EQ(key(palette, "window"), QColor(1, 2, 3));
}

TEST(AppPaletteTest, ThemeIsSystemAndCopiesRecompute)
{
    AppPalette palette;
    EXPECT_EQ(palette.property("theme").toString(), QStringLiteral("system"));
    palette.setTheme(QStringLiteral("dark"));
    // setTheme leaves the theme at "system".
    EXPECT_EQ(palette.theme(), QStringLiteral("system"));

    palette.setPalette(darkPalette());
    // Copy construction and assignment both produce the full 49 keys with the source's colours.
    AppPalette copy(palette);
    EXPECT_EQ(key(copy, "window"), QColor(40, 40, 44));
    AppPalette assigned;
    assigned = palette;
    EXPECT_EQ(key(assigned, "panelBackground"), key(palette, "panelBackground"));
    EXPECT_EQ(assigned.keys().size(), 49);
}
