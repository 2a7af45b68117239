/*
 * Records each plain source text as translators are asked for it, and later maps stored messages
 * back to those sources. translate() only gathers keys under the mutex and returns an empty
 * string, so the real translators still answer. find() turns each key's current translation into a
 * pattern, tries the patterns with the most fixed text first, and captures the arguments. remake()
 * fills those arguments into the translation installed now. find() must run while the old language
 * is installed; remake() runs after the new one is.
 */
#include "app/TranslationMemory.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QRegularExpression &placeholder()
{
    // Single digits only: "%10" reads as %1 followed by "0".
    static const QRegularExpression re(QStringLiteral("%([1-9])"));
    return re;
}

QString translated(const QByteArray &context, const QByteArray &source, const QByteArray &disambiguation)
{
    // A key stores an empty array for a null disambiguation, so an empty one is passed back as
    // null.
    return QCoreApplication::translate(context.constData(), source.constData(),
                                       disambiguation.isEmpty() ? nullptr : disambiguation.constData());
}

// One remembered text in the installed language, as a pattern that captures its arguments.
struct Pattern
{
    // Count of literal characters outside placeholders; find() sorts by it.
    qsizetype fixed = 0;
    // Highest placeholder number: captures a1 to aN are all read, and a skipped number gives an
    // empty argument.
    int arguments = 0;
    QRegularExpression expression;
    TranslationMemory::Match match;
};

Pattern patternOf(const QString &text)
{
    Pattern pattern;
    // Anchored at both ends so only whole texts match; e.g. "Saved %1 of %2" gives fixed 10 and
    // arguments 2.
    QString expression = QStringLiteral("\\A(?:");
    QList<int> seen;
    qsizetype position = 0;
    for (auto it = placeholder().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString literal = text.mid(position, m.capturedStart() - position);
        expression += QRegularExpression::escape(literal);
        pattern.fixed += literal.size();
        const int number = m.captured(1).toInt();
        const QString name = QStringLiteral("a%1").arg(number);
        // A translation may name an argument twice: the second must be the same text.
        expression += seen.contains(number) ? QStringLiteral("\\k<%1>").arg(name)
                                            : QStringLiteral("(?<%1>.*)").arg(name);
        seen.append(number);
        pattern.arguments = std::max(pattern.arguments, number);
        position = m.capturedEnd();
    }
    const QString rest = text.mid(position);
    expression += QRegularExpression::escape(rest) + QStringLiteral(")\\z");
    pattern.fixed += rest.size();
    // An argument may span line breaks.
    pattern.expression = QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

} // namespace

QString TranslationMemory::translate(const char *context, const char *sourceText, const char *disambiguation,
                                     int n) const
{
    // Plural forms are counts the interface forms anew; only plain texts are kept.
    if (context && sourceText && n < 0) {
        // A non-owning view, so looking up a known key copies nothing; only a new key is stored as
        // owned copies.
        const auto view = [](const char *text) { return QByteArray::fromRawData(text, text ? qstrlen(text) : 0); };
        const Key probe{view(context), view(sourceText), view(disambiguation)};
        QMutexLocker lock(&m_mutex);
        if (!m_keys.contains(probe) && m_keys.size() < kMaxKeys)
            m_keys.insert(Key{QByteArray(context), QByteArray(sourceText), QByteArray(disambiguation)});
    }
    // Empty means untranslated, so Qt goes on to the next translator.
    return QString();
}

QList<TranslationMemory::Match> TranslationMemory::find(const QStringList &texts) const
{
    QList<Key> keys;
    {
        QMutexLocker lock(&m_mutex);
        // Copied out so the lock is released before translating: translated() re-enters
        // translate() here, which takes the same non-recursive mutex.
        keys = m_keys.values();
    }
    QList<Pattern> patterns;
    for (const Key &key : keys) {
        Pattern pattern = patternOf(translated(key.context, key.source, key.disambiguation));
        // A translation of placeholders alone, or an empty one, would match any text.
        if (pattern.fixed == 0)
            continue;
        pattern.match = {key.context, key.source, key.disambiguation, {}};
        patterns.append(std::move(pattern));
    }
    // Stable, so patterns with equal fixed counts keep the order of the key list.
    std::stable_sort(patterns.begin(), patterns.end(),
                     [](const Pattern &a, const Pattern &b) { return a.fixed > b.fixed; });

    QList<Match> matches;
    QHash<QString, Match> found;
    for (const QString &text : texts) {
        // A repeated text reuses its first result.
        const auto known = found.constFind(text);
        if (known != found.constEnd()) {
            matches.append(*known);
            continue;
        }
        Match result;
        for (const Pattern &pattern : std::as_const(patterns)) {
            const QRegularExpressionMatch m = pattern.expression.match(text);
            if (!m.hasMatch())
                continue;
            result = pattern.match;
            for (int number = 1; number <= pattern.arguments; ++number)
                result.arguments.append(m.captured(QStringLiteral("a%1").arg(number)));
            break;
        }
        found.insert(text, result);
        matches.append(result);
    }
    return matches;
}

QString TranslationMemory::remake(const Match &match)
{
    const QString text = translated(match.context, match.source, match.disambiguation);
    // All placeholders at once, so that an argument holding "%2" stays as it is.
    QString result;
    qsizetype position = 0;
    for (auto it = placeholder().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int number = m.captured(1).toInt();
        result += text.mid(position, m.capturedStart() - position);
        // A number above the stored arguments stays as written; e.g. arguments {"a.jpg"} with "%1:
        // %2" give "a.jpg: %2".
        result += number <= match.arguments.size() ? match.arguments.at(number - 1) : m.captured();
        position = m.capturedEnd();
    }
    return result + text.mid(position);
}
