/*
 * Keeps the resize choice: whether resizing is on, the selected mode, one size per mode, and a
 * description text. The description is recomputed after every change and signalled only when its
 * text differs.
 */
#include "engine/ResizeSettings.h"

ResizeSettings::ResizeSettings(QObject *parent)
    : QObject(parent)
{
    // These are the defaults per mode; Original gets no entry, so sizeForMode(Original) returns
    // -1.
    m_sizes.insert(Width, 600);
    m_sizes.insert(LongSide, 600);
    m_sizes.insert(Height, 300);
    m_sizes.insert(ShortSide, 300);
    m_sizes.insert(Percent, 50);
    m_description = describe();
}

int ResizeSettings::sizeForMode(Mode mode) const
{
    return m_sizes.value(mode, -1);
}

void ResizeSettings::setSizeForMode(Mode mode, int size)
{
    if (size == sizeForMode(mode))
        return;
    // The size is stored without a range check; zero or negative values later count as no resize.
    m_sizes.insert(mode, size);
    emit sizeChanged(mode, size);
    renewDescription();
}

void ResizeSettings::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged(enabled);
    // Switching on or off moves the effective mode between Original and the selected mode, hence
    // modeChanged too.
    emit modeChanged(mode());
    renewDescription();
}

void ResizeSettings::setMode(Mode newMode)
{
    // A value outside the enumeration would break the invariant on the selected mode.
    if (newMode < Original || newMode > Percent || newMode == mode())
        return;
    // Original only switches resizing off, and the selected mode stays for the next enable.
    // Example: while off with Width selected, setMode(Width) sees mode() as Original, so it passes
    // the guard and switches resizing on.
    if (newMode == Original) {
        m_enabled = false;
        emit enabledChanged(false);
    } else {
        m_selectedMode = newMode;
        if (!m_enabled) {
            m_enabled = true;
            emit enabledChanged(true);
        }
    }
    emit modeChanged(newMode);
    renewDescription();
}

QString ResizeSettings::describe() const
{
    const int size = sizeForMode(m_selectedMode);
    if (!m_enabled)
        return tr("Keep Original size");
    switch (m_selectedMode) {
    case Width:
        return tr("%npx by Width", "description", size);
    case Height:
        return tr("%npx by Height", "description", size);
    case ShortSide:
        return tr("%npx by Short Side", "description", size);
    case LongSide:
        return tr("%npx by Long Side", "description", size);
    case Percent:
        // Percent uses plain %1 substitution, unlike the plural %n form of the pixel modes.
        return tr("%1% of original", "description").arg(size);
    case Original:
        break;
    }
    return tr("Keep Original size");
}

void ResizeSettings::renewDescription()
{
    const QString text = describe();
    if (text == m_description)
        return;
    m_description = text;
    emit descriptionChanged(text);
}
