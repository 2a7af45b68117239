/*
 * Checks that an OutputMark with three hashes and an original size encodes to a single
 * space-separated text that starts with "tindrel-output 1", and that decode reads that text back
 * field by field. It also checks that decode gives an invalid mark for every text that differs
 * from that exact form, even slightly.
 */
#include "engine/OutputMark.h"

#include <gtest/gtest.h>

namespace {

// Three different 64-character lowercase hex strings: a decoder that mixed up the order of the
// hash fields would fail the equality checks in RoundTrips.
const QByteArray kHashA(64, 'a');
const QByteArray kHashB = QByteArray(63, '0') + '9';
const QByteArray kHashC = QByteArray(32, 'f') + QByteArray(32, '1');

// Builds the exact encoded form, with tail as the last field (the size), so each case below alters
// only one thing.
QByteArray markText(const QByteArray &tail)
{
    return "tindrel-output 1 " + kHashA + ' ' + kHashB + ' ' + kHashC + ' ' + tail;
}

} // namespace

TEST(OutputMark, RoundTrips)
{
    OutputMark mark;
    mark.settingsHash = QString::fromLatin1(kHashA);
    mark.contentHash = QString::fromLatin1(kHashB);
    mark.sourceHash = QString::fromLatin1(kHashC);
    mark.originalSize = 791555;
    EXPECT_EQ(mark.encoded(), markText("791555"));
    const OutputMark back = OutputMark::decode(mark.encoded());
    ASSERT_TRUE(back.isValid());
    EXPECT_EQ(back.settingsHash, mark.settingsHash);
    EXPECT_EQ(back.contentHash, mark.contentHash);
    EXPECT_EQ(back.sourceHash, mark.sourceHash);
    EXPECT_EQ(back.originalSize, 791555);
}

// The attribute may hold anything another program put there: only the exact form is a mark.
TEST(OutputMark, AnythingElseIsNoMark)
{
    // Each entry breaks exactly one rule: the prefix or version, a missing hash, an extra or
    // trailing field, a sign or leading zero, a non-digit or empty size, uppercase or short hex, a
    // doubled separator, or tabs.
    const QByteArray cases[] = {
        "",
        markText("12").replace("tindrel-output", "other-output"),
        markText("12").replace("tindrel-output 1", "tindrel-output 2"),
        "tindrel-output 1 " + kHashA + ' ' + kHashB + " 12",
        markText("12 13"),
        markText("12 "),
        markText("-1"),
        markText("+12"),
        markText("012"),
        markText("12x"),
        markText(""),
        markText("12").replace(kHashA, kHashA.toUpper()),
        markText("12").replace(kHashA, kHashA.left(63)),
        markText("12").replace(" 12", "  12"),
        markText("12").replace(' ', '\t'),
    };
    for (const QByteArray &value : cases) {
        SCOPED_TRACE(value.toStdString());
        EXPECT_FALSE(OutputMark::decode(value).isValid());
    }
}
