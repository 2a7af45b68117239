/*
 * Builds a property map of named colours read once from the application palette; the map belongs
 * to the given parent, and later palette changes do not reach it.
 */
#pragma once

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlPropertyMap>

// The colour keys the documents read, from the application palette.
inline QQmlPropertyMap *makeTestPalette(QObject *parent)
{
    auto *map = new QQmlPropertyMap(parent);
    const QPalette palette = QGuiApplication::palette();
    // accent reuses the Highlight role, so both keys hold the same colour.
    const struct { const char *key; QPalette::ColorRole role; } roles[] = {
        {"window", QPalette::Window}, {"windowText", QPalette::WindowText}, {"base", QPalette::Base},
        {"text", QPalette::Text}, {"mid", QPalette::Mid}, {"midlight", QPalette::Midlight},
        {"link", QPalette::Link}, {"highlight", QPalette::Highlight},
        {"highlightedText", QPalette::HighlightedText}, {"accent", QPalette::Highlight},
        {"secondaryLabel", QPalette::PlaceholderText}};
    for (const auto &[key, role] : roles)
        map->insert(QString::fromLatin1(key), palette.color(role));
    // warning has no palette role, so it gets a fixed colour.
    map->insert(QStringLiteral("warning"), QColor(0xff, 0x95, 0x00));
    return map;
}

