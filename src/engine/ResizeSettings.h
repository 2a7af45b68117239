#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// Whether and how a compression run resizes. Main thread only.
//
// The selected mode is always one of Width..Percent; switching resizing off keeps it, and the
// effective mode (the `mode` property) reads Original while resizing is off.
class ResizeSettings : public QObject
{
    Q_OBJECT

public:
    enum Mode : int { Original = 0, Width = 1, Height = 2, ShortSide = 3, LongSide = 4, Percent = 5 };
    Q_ENUM(Mode)

    explicit ResizeSettings(QObject *parent = nullptr);

    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    bool enabled() const { return m_enabled; }

    // The effective mode: the selected mode while enabled, Original while disabled.
    Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged)
    Mode mode() const { return m_enabled ? m_selectedMode : Original; }

    Q_PROPERTY(QString description READ description NOTIFY descriptionChanged)
    QString description() const { return m_description; }

    // The mode kept while resizing is off; what the preferences store.
    Mode selectedMode() const { return m_selectedMode; }

    // Pixels for the side modes, percent for Percent; -1 when no size is stored for the mode.
    Q_INVOKABLE int sizeForMode(ResizeSettings::Mode mode) const;
    Q_INVOKABLE void setSizeForMode(ResizeSettings::Mode mode, int size);

public slots:
    void setEnabled(bool enabled);
    void setMode(ResizeSettings::Mode mode);

signals:
    void enabledChanged(bool enabled);
    void modeChanged(ResizeSettings::Mode mode);
    void descriptionChanged(const QString &description);
    void sizeChanged(ResizeSettings::Mode mode, int size);

private:
    QString describe() const;
    void renewDescription();

    bool m_enabled = false;
    Mode m_selectedMode = Width;
    QHash<Mode, int> m_sizes;
    QString m_description;
};
