/*
 * Checks file names given as raw bytes for well-formed UTF-8 and reports the ones that fail.
 * sequenceLength decodes one sequence at the front of the bytes and is shared by isValidUtf8 and
 * printable. warnUndecodable writes per-path warnings, undecodableNotice builds the one translated
 * message for the user, and reportUndecodable sends both, the notice as a desktop notification.
 */
#include "app/FileNames.h"

#include "platform/DesktopNotification.h"

#include <QCoreApplication>
#include <QDebug>

namespace filenames {

namespace {

// With 25 paths, 20 warning lines are written, followed by one line for the 5 more.
constexpr qsizetype kListedPaths = 20;

// Length of the well-formed UTF-8 sequence at the front of bytes, 0 when there is none.
qsizetype sequenceLength(QByteArrayView bytes)
{
    // Callers pass only non-empty bytes; both loops stop when the bytes are empty.
    const uchar lead = uchar(bytes.front());
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    char32_t code = 0;
    char32_t least = 0;
    // The lead byte gives the length and its payload bits. A stray continuation byte (0x80 to
    // 0xBF) or 0xF8 and above matches no case. For example, 0xC3 0xA9 gives 0x03, then (0x03 << 6)
    // | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the bytes is invalid.
    if (bytes.size() < length)
        return 0;
    for (qsizetype i = 1; i < length; ++i) {
        const uchar next = uchar(bytes.at(i));
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms (0xC0 0x80 decodes to 0, below 0x80), surrogates, and values past
    // U+10FFFF (0xF4 0x90 0x80 0x80 gives 0x110000).
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

bool isValidUtf8(QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const qsizetype length = sequenceLength(bytes);
        if (length == 0)
            return false;
        bytes = bytes.sliced(length);
    }
    return true;
}

QString printable(QByteArrayView bytes)
{
    QString text;
    while (!bytes.isEmpty()) {
        const qsizetype length = sequenceLength(bytes);
        const uchar lead = uchar(bytes.front());
        // An invalid byte, a C0 control or DEL is written as \xNN and the scan moves on by one
        // byte. In "caf\xE9.jpg", 0xE9 is followed by '.', so it becomes "\xE9" and ".jpg" follows
        // as text. Two-byte controls from U+0080 on pass through as text.
        if (length == 0 || lead < 0x20 || lead == 0x7F) {
            text += QStringLiteral("\\x") + QStringLiteral("%1").arg(uint(lead), 2, 16, QLatin1Char('0')).toUpper();
            bytes = bytes.sliced(1);
            continue;
        }
        text += QString::fromUtf8(bytes.first(length));
        bytes = bytes.sliced(length);
    }
    return text;
}

void warnUndecodable(const QList<QByteArray> &paths)
{
    for (qsizetype i = 0; i < paths.size() && i < kListedPaths; ++i)
        qWarning().noquote() << QStringLiteral("Not added: \"%1\": its name is not valid UTF-8, so it cannot be opened; "
                                               "rename it to add it.")
                                    .arg(printable(paths.at(i)));
    if (paths.size() > kListedPaths)
        qWarning("Not added: %lld more files whose names are not valid UTF-8.", qlonglong(paths.size() - kListedPaths));
}

QString undecodableNotice(const QList<QByteArray> &paths)
{
    // A file given directly and met again in a folder it is in is one file.
    QList<QByteArray> files;
    // Keeps the first occurrence of each path in order, so the path named in the message is the
    // first one given.
    for (const QByteArray &path : paths)
        if (!files.contains(path))
            files.append(path);
    if (files.isEmpty())
        return {};
    if (files.size() == 1)
        return QCoreApplication::translate("FileNames", "\"%1\" was not added: its name is not valid UTF-8, so it "
                                                        "cannot be opened. Rename it to add it.")
            .arg(printable(files.first()));
    // The count is taken after duplicates are removed.
    return QCoreApplication::translate("FileNames", "%1 files were not added, among them \"%2\": their names are not "
                                                    "valid UTF-8, so they cannot be opened. Rename them to add them.")
        .arg(files.size())
        .arg(printable(files.first()));
}

void reportUndecodable(const QList<QByteArray> &paths)
{
    // An empty list produces no warning and no notification.
    if (paths.isEmpty())
        return;
    warnUndecodable(paths);
    // A second start has no window, and started from a desktop nobody reads its standard error.
    platform::showDesktopNotification(QCoreApplication::applicationName(), undecodableNotice(paths));
}

} // namespace filenames
