/*
 * Publishes a palette's colours to QML as a property map, one named colour per key, with many of
 * them replaced by system colours from platform::systemColor. updateColorProperties rebuilds every
 * key in a fixed order: first the palette roles, then the system colours, then colours derived
 * from both. Because a key set twice keeps its last value, the order of the steps decides what QML
 * sees. Construction, copying, assignment and setPalette all run that rebuild, and only those do.
 */
#include "app/AppPalette.h"

#include "platform/SystemColors.h"

const QString AppPalette::g_theme = QStringLiteral("system");

// Resolves a system colour by the name it has in systemColorKeys.
QColor mac_systemColor(QString name)
{
    return platform::systemColor(name);
}

// The derived-type base constructor lets the map also serve this class's own declared properties.
AppPalette::AppPalette(QObject *parent)
    : QQmlPropertyMap(this, parent)
{
    updateColorProperties();
}

// The copy has no parent. It rebuilds its keys from the copied palette rather than copying the
// other map's entries.
AppPalette::AppPalette(const AppPalette &other)
    : QQmlPropertyMap(this, nullptr)
    , m_palette(other.m_palette)
{
    updateColorProperties();
}

AppPalette &AppPalette::operator=(const AppPalette &other)
{
    if (this != &other) {
        m_palette = other.m_palette;
        updateColorProperties();
    }
    return *this;
}

// Built once, on the first call. The list order is the order in which the first loop of
// updateColorProperties sets the keys.
const QList<QPair<QString, QPalette::ColorRole>> &AppPalette::paletteRoleNames()
{
    static const QList<QPair<QString, QPalette::ColorRole>> names = {
        {QStringLiteral("windowText"), QPalette::WindowText},
        {QStringLiteral("button"), QPalette::Button},
        {QStringLiteral("light"), QPalette::Light},
        {QStringLiteral("midlight"), QPalette::Midlight},
        {QStringLiteral("dark"), QPalette::Dark},
        {QStringLiteral("mid"), QPalette::Mid},
        {QStringLiteral("text"), QPalette::Text},
        {QStringLiteral("brightText"), QPalette::BrightText},
        {QStringLiteral("buttonText"), QPalette::ButtonText},
        {QStringLiteral("base"), QPalette::Base},
        {QStringLiteral("window"), QPalette::Window},
        {QStringLiteral("shadow"), QPalette::Shadow},
        {QStringLiteral("highlight"), QPalette::Highlight},
        {QStringLiteral("highlightedText"), QPalette::HighlightedText},
        {QStringLiteral("link"), QPalette::Link},
        {QStringLiteral("linkVisited"), QPalette::LinkVisited},
        {QStringLiteral("alternateBase"), QPalette::AlternateBase},
        {QStringLiteral("toolTipBase"), QPalette::ToolTipBase},
        {QStringLiteral("toolTipText"), QPalette::ToolTipText},
        {QStringLiteral("placeholderText"), QPalette::PlaceholderText},
    };
    return names;
}

// Each pair maps a property key to a system colour name. Keys that also name a palette role
// ("link", "highlight", "base", "alternateBase", "text", "placeholderText") take the system colour
// over the palette's.
const QList<QPair<QString, QString>> &AppPalette::systemColorKeys()
{
    static const QList<QPair<QString, QString>> keys = {
        {QStringLiteral("label"), QStringLiteral("labelColor")},
        {QStringLiteral("link"), QStringLiteral("linkColor")},
        {QStringLiteral("highlight"), QStringLiteral("controlAccentColor")},
        {QStringLiteral("secondaryLabel"), QStringLiteral("secondaryLabelColor")},
        {QStringLiteral("base"), QStringLiteral("controlBackgroundColor")},
        {QStringLiteral("alternateBase"), QStringLiteral("alternatingContentBackgroundColor")},
        {QStringLiteral("text"), QStringLiteral("textColor")},
        {QStringLiteral("selectedText"), QStringLiteral("selectedTextColor")},
        {QStringLiteral("placeholderText"), QStringLiteral("placeholderTextColor")},
        {QStringLiteral("textBackground"), QStringLiteral("textBackgroundColor")},
        {QStringLiteral("selectedTextBackground"), QStringLiteral("selectedTextBackgroundColor")},
        {QStringLiteral("keyboardFocusIndicator"), QStringLiteral("keyboardFocusIndicatorColor")},
        {QStringLiteral("unemphasizedSelectedText"), QStringLiteral("unemphasizedSelectedTextColor")},
        {QStringLiteral("unemphasizedSelectedTextBackground"),
         QStringLiteral("unemphasizedSelectedTextBackgroundColor")},
        {QStringLiteral("selectedContentBackground"), QStringLiteral("selectedContentBackgroundColor")},
        {QStringLiteral("unemphasizedSelectedContentBackground"),
         QStringLiteral("unemphasizedSelectedContentBackgroundColor")},
        {QStringLiteral("selectedMenuItemText"), QStringLiteral("selectedMenuItemTextColor")},
    };
    return keys;
}

// For t between 0 and 1, t is the weight of first. For example, text (0,0,0) mixed with base
// (255,255,255) at 0.6 gives int(0.4 * 255) = 102 for each channel. The channels are truncated and
// alpha is dropped, so the result is always opaque.
QColor AppPalette::mixedColor(QColor first, QColor second, double t)
{
    if (t < 0)
        return first;
    if (t > 1)
        return second;
    return QColor(int(t * first.red() + (1 - t) * second.red()), int(t * first.green() + (1 - t) * second.green()),
                  int(t * first.blue() + (1 - t) * second.blue()));
}

// Replaces any earlier value of key, so later calls in updateColorProperties win.
void AppPalette::setColor(const QString &key, const QColor &color)
{
    insert(key, QVariant::fromValue(color));
}

// A key that was never set yields an invalid QColor.
QColor AppPalette::colorOf(const QString &key) const
{
    return value(key).value<QColor>();
}

void AppPalette::updateColorProperties()
{
    // Reads from the current colour group of m_palette, so the group chosen by setColorGroup
    // decides the values.
    const auto P = [this](QPalette::ColorRole role) { return m_palette.color(role); };

    for (const auto &[key, role] : paletteRoleNames())
        setColor(key, P(role));

    // The mixes below use the palette's own colours, not the system colours of step three.
    const QColor text = P(QPalette::Text);
    const QColor base = P(QPalette::Base);
    const QColor window = P(QPalette::Window);
    setColor(QStringLiteral("label"), mixedColor(text, base, 0.6));

    // This loop also replaces "label" and the palette-role keys listed in systemColorKeys with
    // their system colours.
    for (const auto &[key, name] : systemColorKeys())
        setColor(key, mac_systemColor(name));

    // By now "highlight" holds the system accent colour, so accent and the keys built on it follow
    // the system, not the palette.
    const QColor accent = colorOf(QStringLiteral("highlight"));
    const QColor controlBackground = mac_systemColor(QStringLiteral("controlBackgroundColor"));
    setColor(QStringLiteral("separator"), P(QPalette::Mid));
    setColor(QStringLiteral("accent"), accent);
    setColor(QStringLiteral("muted"), mixedColor(text, window, 0.5));
    setColor(QStringLiteral("subtle"), mixedColor(text, window, 0.6));
    setColor(QStringLiteral("faint"), mixedColor(text, window, 0.4));
    setColor(QStringLiteral("disabled"), mixedColor(text, window, 0.3));
    setColor(QStringLiteral("hover"), mixedColor(text, window, 0.15));
    setColor(QStringLiteral("error"), QColor(QStringLiteral("#ff6b6b")));
    setColor(QStringLiteral("success"), QColor(QStringLiteral("#51cf66")));
    setColor(QStringLiteral("warning"), QColor(QStringLiteral("#f5a623")));
    setColor(QStringLiteral("listRowEven"), controlBackground);
    setColor(QStringLiteral("listRowOdd"), colorOf(QStringLiteral("alternateBase")));
    setColor(QStringLiteral("listRowSelected"), mixedColor(accent, controlBackground, 0.6));
    setColor(QStringLiteral("panelBackground"), P(QPalette::Dark));
    setColor(QStringLiteral("toolbar"), window);
    setColor(QStringLiteral("inputBackground"), controlBackground);
    setColor(QStringLiteral("inputBorder"), P(QPalette::Light));
    setColor(QStringLiteral("inputBorderFocus"), accent);
    // The palette's window colours are used here because "window" and "windowText" are not among
    // the system keys.
    setColor(QStringLiteral("toolTipBase"), colorOf(QStringLiteral("window")));
    setColor(QStringLiteral("toolTipText"), colorOf(QStringLiteral("windowText")));

    // These come after the assignments above, so for these five keys the system colour is the
    // value that stays.
    setColor(QStringLiteral("listRowEven"), mac_systemColor(QStringLiteral("controlBackgroundColor")));
    setColor(QStringLiteral("listRowOdd"), mac_systemColor(QStringLiteral("alternatingContentBackgroundColor")));
    setColor(QStringLiteral("separator"), mac_systemColor(QStringLiteral("separatorColor")));
    setColor(QStringLiteral("panelBackground"), mac_systemColor(QStringLiteral("underPageBackgroundColor")));
    setColor(QStringLiteral("inputBorder"), mac_systemColor(QStringLiteral("separatorColor")));
}

void AppPalette::setColorGroup(int colorGroup)
{
    // Only the three real groups; Current and All name no group of their own.
    if (colorGroup < 0 || colorGroup >= int(QPalette::NColorGroups) || colorGroup == int(m_palette.currentColorGroup()))
        return;
    // Only the current group changes here; the map's values are not rebuilt.
    m_palette.setCurrentColorGroup(QPalette::ColorGroup(colorGroup));
    // Emitted only on a real change, since an unchanged or out-of-range group returns early.
    emit colorGroupChanged(colorGroup);
}

void AppPalette::setTheme(QString themeName)
{
    Q_UNUSED(themeName);
}

// Replaces the whole palette, including its current colour group, and then rebuilds every key from
// it.
void AppPalette::setPalette(QPalette palette)
{
    m_palette = palette;
    updateColorProperties();
}
