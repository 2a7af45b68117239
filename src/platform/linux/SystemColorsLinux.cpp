/*
 * Answers colour names in AppKit's vocabulary from the Qt application palette, through a static
 * table that maps each name to a function reading the active palette group. Most entries read a
 * single palette role; the secondary and quaternary label colours instead mix the window text over
 * the window colour. Unknown names give an invalid QColor, and known ones always come back fully
 * opaque.
 */
#include "platform/SystemColors.h"

#include <QGuiApplication>
#include <QHash>
#include <QPalette>

#include <functional>

namespace platform {

namespace {

// Mixes channel by channel, with alpha weighting top, and truncates instead of rounding: black
// text over a window channel of 255 at 0.55 gives 0.45 × 255 = 114.75, so 114. The inputs' own
// alpha channels are not used.
QColor blend(const QColor &top, const QColor &bottom, double alpha)
{
    return QColor(int(alpha * top.red() + (1 - alpha) * bottom.red()),
                  int(alpha * top.green() + (1 - alpha) * bottom.green()),
                  int(alpha * top.blue() + (1 - alpha) * bottom.blue()));
}

using Source = std::function<QColor(const QPalette &)>;

Source role(QPalette::ColorRole r)
{
    // The palette is passed in at call time, so each lookup follows the current palette, not the
    // one in effect when the table was built.
    return [r](const QPalette &p) { return p.color(QPalette::Active, r); };
}

// The translucent label colours of AppKit, composited over the window as they are seen.
Source labelOver(double alpha)
{
    return [alpha](const QPalette &p) {
        return blend(p.color(QPalette::Active, QPalette::WindowText), p.color(QPalette::Active, QPalette::Window),
                     alpha);
    };
}

const QHash<QString, Source> &sources()
{
    // Built once on first use. Several names share one role, and a name missing here is unknown to
    // systemColor.
    static const QHash<QString, Source> table = {
        {QStringLiteral("textColor"), role(QPalette::Text)},
        {QStringLiteral("selectedTextColor"), role(QPalette::HighlightedText)},
        {QStringLiteral("placeholderTextColor"), role(QPalette::PlaceholderText)},
        {QStringLiteral("textBackgroundColor"), role(QPalette::Base)},
        {QStringLiteral("selectedTextBackgroundColor"), role(QPalette::Highlight)},
        {QStringLiteral("keyboardFocusIndicatorColor"), role(QPalette::Highlight)},
        {QStringLiteral("unemphasizedSelectedTextColor"), role(QPalette::Text)},
        {QStringLiteral("unemphasizedSelectedTextBackgroundColor"), role(QPalette::Midlight)},
        {QStringLiteral("linkColor"), role(QPalette::Link)},
        {QStringLiteral("separatorColor"), role(QPalette::Mid)},
        {QStringLiteral("selectedContentBackgroundColor"), role(QPalette::Highlight)},
        {QStringLiteral("unemphasizedSelectedContentBackgroundColor"), role(QPalette::Midlight)},
        {QStringLiteral("selectedMenuItemTextColor"), role(QPalette::HighlightedText)},
        {QStringLiteral("labelColor"), role(QPalette::WindowText)},
        {QStringLiteral("secondaryLabelColor"), labelOver(0.55)},
        {QStringLiteral("quaternaryLabelColor"), labelOver(0.25)},
        {QStringLiteral("gridColor"), role(QPalette::Mid)},
        {QStringLiteral("headerTextColor"), role(QPalette::WindowText)},
        {QStringLiteral("controlColor"), role(QPalette::Button)},
        {QStringLiteral("controlBackgroundColor"), role(QPalette::Base)},
        {QStringLiteral("controlTextColor"), role(QPalette::ButtonText)},
        {QStringLiteral("selectedControlColor"), role(QPalette::Highlight)},
        {QStringLiteral("selectedControlTextColor"), role(QPalette::HighlightedText)},
        {QStringLiteral("windowBackgroundColor"), role(QPalette::Window)},
        {QStringLiteral("windowFrameColor"), role(QPalette::Dark)},
        {QStringLiteral("underPageBackgroundColor"), role(QPalette::Dark)},
        {QStringLiteral("controlAccentColor"), role(QPalette::Highlight)},
        {QStringLiteral("alternatingContentBackgroundColor"), role(QPalette::AlternateBase)},
    };
    return table;
}

} // namespace

QColor systemColor(const QString &name)
{
    const auto it = sources().constFind(name);
    if (it == sources().constEnd())
        return QColor();
    // QGuiApplication::palette() is read on every call, so a palette change shows up on the next
    // lookup.
    QColor color = (*it)(QGuiApplication::palette());
    // AppKit's colours as the palette sees them: opaque.
    color.setAlpha(255);
    return color;
}

} // namespace platform
