#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// File names as bytes. Qt decodes every file name as UTF-8 and keeps nothing of the bytes it cannot
// decode, so a name that is not valid UTF-8 (Latin-1 "caf\xE9.jpg") can be neither opened nor
// written through it: such names are reported, not queued.
namespace filenames {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(QByteArrayView bytes);

// The name for a message: its valid UTF-8 as it stands, every other byte and every control byte
// written as \xNN.
QString printable(QByteArrayView bytes);

// One warning per path that was not added, with the reason (at most 20, then how many more).
// Any thread.
void warnUndecodable(const QList<QByteArray> &paths);

// What the user is told about those paths, translated: the first of them and how many there are,
// each path counted once. Empty for none.
QString undecodableNotice(const QList<QByteArray> &paths);

// For a process without a window (a second start): the warnings and one desktop notification.
// Any thread; waits at most a few seconds for the desktop.
void reportUndecodable(const QList<QByteArray> &paths);

} // namespace filenames
