/*
 * Checks TranslationMemory, which remembers the texts asked of QCoreApplication::translate and
 * maps a finished message back to its context, source and arguments so it can be made again in
 * another language. A table-backed German translator and the memory share the application's
 * translator list, with the memory always installed last; Qt searches the most recently installed
 * translator first, so the memory sees each request before German answers it. The main test goes
 * from English to German and back for each case.
 */
#include "app/TranslationMemory.h"

#include <QCoreApplication>
#include <QHash>
#include <QTranslator>

#include <gtest/gtest.h>

namespace {

// A language whose texts the test sets: (context, source) to translation.
class TableTranslator : public QTranslator
{
public:
    explicit TableTranslator(QHash<QPair<QByteArray, QByteArray>, QString> table) : m_table(std::move(table)) {}
    // Looks up only the exact (context, source) pair and ignores disambiguation and count; a
    // missing pair gives a null QString, which Qt treats as untranslated, so it falls through to
    // the source text.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        return m_table.value({QByteArray(context), QByteArray(sourceText)});
    }
    // The base class reports itself empty when no file was loaded, but this one keeps its texts in
    // the table.
    bool isEmpty() const override { return false; }

private:
    QHash<QPair<QByteArray, QByteArray>, QString> m_table;
};

struct Case
{
    const char *name;
    const char *context;
    const char *source;
    QStringList arguments;
    QString german;
    QString english;
};

// Fills placeholders one arg() per argument, as tr() callers do; each call takes the
// lowest-numbered placeholder left and every copy of it. For example, "von %2: %1" with 3 then 5
// gives "von %2: 3", then "von 5: 3".
QString filled(QString text, const QStringList &arguments)
{
    for (const QString &argument : arguments)
        text = text.arg(argument);
    return text;
}

class TranslationMemoryTest : public ::testing::Test
{
protected:
    // removeTranslator only returns false when the translator is not installed, so both are
    // removed whichever language the test ended in.
    void TearDown() override
    {
        QCoreApplication::removeTranslator(&m_memory);
        QCoreApplication::removeTranslator(m_german.get());
    }

    // German installed below the memory, as the controller orders them.
    void useGerman()
    {
        // The memory is taken out first, so installing it again puts it above German.
        QCoreApplication::removeTranslator(&m_memory);
        QCoreApplication::installTranslator(m_german.get());
        QCoreApplication::installTranslator(&m_memory);
    }
    void useEnglish()
    {
        // With German gone, translate returns the source text, and only the memory is left to see
        // the requests.
        QCoreApplication::removeTranslator(m_german.get());
        QCoreApplication::removeTranslator(&m_memory);
        QCoreApplication::installTranslator(&m_memory);
    }

    TranslationMemory m_memory;
    std::unique_ptr<TableTranslator> m_german = std::make_unique<TableTranslator>(
        QHash<QPair<QByteArray, QByteArray>, QString>{
            {{"ImageCodecs", "Image file is truncated"}, QStringLiteral("Die Bilddatei ist unvollständig")},
            {{"ImageCodecs", "Image too large: %1 MP (maximum %2 MP)"},
             QStringLiteral("Bild zu groß: %1 MP (höchstens %2 MP)")},
            {{"Test", "%1 of %2"}, QStringLiteral("von %2: %1")},
            {{"Test", "Cannot open file: %1"}, QStringLiteral("Datei nicht zu öffnen: %1")},
            {{"Test", "%1"}, QStringLiteral("%1")},
            {{"Test", "%1 and %1"}, QStringLiteral("%1 und %1")},
        });
};

const Case kCases[] = {
    {"plain", "ImageCodecs", "Image file is truncated", {}, QStringLiteral("Die Bilddatei ist unvollständig"),
     QStringLiteral("Image file is truncated")},
    {"two arguments", "ImageCodecs", "Image too large: %1 MP (maximum %2 MP)", {"120", "100"},
     QStringLiteral("Bild zu groß: 120 MP (höchstens 100 MP)"), QStringLiteral("Image too large: 120 MP (maximum 100 MP)")},
    {"reordered arguments", "Test", "%1 of %2", {"3", "5"}, QStringLiteral("von 5: 3"), QStringLiteral("3 of 5")},
    // A system message inside stays as it was; a "%2" in an argument is not a placeholder.
    {"argument with a placeholder", "Test", "Cannot open file: %1", {"Permission denied %2"},
     QStringLiteral("Datei nicht zu öffnen: Permission denied %2"), QStringLiteral("Cannot open file: Permission denied %2")},
    {"argument twice", "Test", "%1 and %1", {"x"}, QStringLiteral("x und x"), QStringLiteral("x and x")},
};

} // namespace

// A message made in one language is made again in the other, each way, with its arguments.
TEST_F(TranslationMemoryTest, MessagesFollowTheLanguageEachWay)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        useEnglish();
        const QString english = filled(QCoreApplication::translate(c.context, c.source), c.arguments);
        ASSERT_EQ(english, c.english);
        // find takes a list and gives one match per text; this message is known only because of
        // the translate call above.
        QList<TranslationMemory::Match> found = m_memory.find({english});
        ASSERT_EQ(found.size(), 1);
        ASSERT_EQ(found.at(0).source, QByteArray(c.source));
        EXPECT_EQ(found.at(0).arguments, c.arguments);
        useGerman();
        // remake takes only the match, so the language it yields comes from the translators
        // installed at this moment.
        const QString german = TranslationMemory::remake(found.at(0));
        EXPECT_EQ(german, c.german);

        found = m_memory.find({german});
        ASSERT_EQ(found.size(), 1);
        useEnglish();
        EXPECT_EQ(TranslationMemory::remake(found.at(0)), c.english);
    }
}

// Texts never asked for, or asked for only as counts, are not found; a bare "%1" takes nothing.
TEST_F(TranslationMemoryTest, UnknownTextsAreNotFound)
{
    useEnglish();
    QCoreApplication::translate("Test", "%1");
    // Asked with a count, this is shown as "3 image(s)" once %n is filled, and the test expects
    // that shown text not to be found.
    QCoreApplication::translate("Test", "%n image(s)", nullptr, 3);
    const QList<TranslationMemory::Match> found =
        m_memory.find({QStringLiteral("Something the program never said"), QStringLiteral("3 image(s)"), QString()});
    // A text that is not found still gets a match, and its empty context marks the miss.
    ASSERT_EQ(found.size(), 3);
    for (const TranslationMemory::Match &match : found)
        EXPECT_TRUE(match.context.isEmpty()) << match.source.constData();
}

// Of two texts that both fit, the one with more fixed text is taken.
TEST_F(TranslationMemoryTest, TheMostSpecificTextWins)
{
    useEnglish();
    // Each of these fits the message too, whichever order they are remembered in.
    for (const char *text : {"%1 of %2", "Cannot %1", "%1 file: %2", "%1: %2", "Cannot open %1", "Cannot open file: %1",
                             "%1 %2 %3"})
        QCoreApplication::translate("Test", text);
    // Every remembered pattern fits this message. "Cannot open file: %1" has the most fixed text,
    // 18 characters against 12 for "Cannot open %1" and 4 for "%1 of %2". So it is taken, and "a
    // of b" stays whole as its one argument.
    const QList<TranslationMemory::Match> found = m_memory.find({QStringLiteral("Cannot open file: a of b")});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.at(0).source, QByteArray("Cannot open file: %1"));
    EXPECT_EQ(found.at(0).arguments, QStringList{QStringLiteral("a of b")});
}
