#pragma once

#include <QObject>

class CompressionSettings;
class OutputSettings;
class ResizeSettings;

// The root of the three settings groups. restore() loads them from the user's preferences
// (group "UserSettings" of the default QSettings); from then on every change rewrites the
// whole group at once. Main thread only.
class Settings : public QObject
{
    Q_OBJECT

public:
    // Creates the groups with their defaults; reads nothing.
    explicit Settings(QObject *parent = nullptr);

    Q_PROPERTY(ResizeSettings *resize READ resize CONSTANT)
    ResizeSettings *resize() const { return m_resize; }

    Q_PROPERTY(OutputSettings *output READ output CONSTANT)
    OutputSettings *output() const { return m_output; }

    Q_PROPERTY(CompressionSettings *compression READ compression CONSTANT)
    CompressionSettings *compression() const { return m_compression; }

    // Loads the group (a value that is absent, unreadable or out of range keeps the default),
    // then connects the auto-save and saves once.
    void restore();
    // Connects every persisted property's change signal to persist().
    void connectAutoSave();
    // Writes every key of the group, whatever changed.
    void persist() const;

private:
    ResizeSettings *m_resize;
    OutputSettings *m_output;
    CompressionSettings *m_compression;
};
