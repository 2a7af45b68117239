#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QPair>
#include <QPalette>
#include <QQmlPropertyMap>
#include <QString>

// The colour vocabulary of the interface: a property map from colour names ("window", "accent",
// "listRowOdd", ...) to QColors, computed from a QPalette, the system colours and mixes of them.
// The keys are computed by the constructors, copy assignment and setPalette, by nothing else.
// Main thread only.
class AppPalette : public QQmlPropertyMap
{
    Q_OBJECT
    Q_PROPERTY(int colorGroup READ colorGroup WRITE setColorGroup NOTIFY colorGroupChanged)
    Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY themeChanged)

public:
    explicit AppPalette(QObject *parent = nullptr);
    AppPalette(const AppPalette &other);
    AppPalette &operator=(const AppPalette &other);

    int colorGroup() const { return int(m_palette.currentColorGroup()); }
    QString theme() const { return g_theme; }
    QPalette palette() const { return m_palette; }

    void updateColorProperties();

    // Opaque; each 8-bit channel int(t * first + (1 - t) * second). first for t < 0, second for t > 1.
    static QColor mixedColor(QColor first, QColor second, double t);

    // The 20 palette-role keys, in role order.
    static const QList<QPair<QString, QPalette::ColorRole>> &paletteRoleNames();
    // The 17 keys that take a system colour, with the colour's name.
    static const QList<QPair<QString, QString>> &systemColorKeys();

    static const QString g_theme;

public slots:
    void setColorGroup(int colorGroup);
    void setTheme(QString themeName);
    void setPalette(QPalette palette);

signals:
    void colorGroupChanged(int colorGroup);
    void themeChanged();

private:
    void setColor(const QString &key, const QColor &color);
    QColor colorOf(const QString &key) const;

    QPalette m_palette;
};

// The current value of the system colour of that name (the AppKit names); invalid for any other.
QColor mac_systemColor(QString name);
