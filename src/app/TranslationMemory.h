#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTranslator>

// Remembers every source text asked for, so that a text translated in one language can be made
// again in another: the error a worker stored with an item keeps the language of the moment it
// was made. It translates nothing itself; installed above the real translators, it sees every
// request before them. translate() runs on any thread; the rest on the main thread.
class TranslationMemory : public QTranslator
{
    Q_OBJECT

public:
    using QTranslator::QTranslator;

    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
    // Installed without a file: an empty translator would not be asked.
    bool isEmpty() const override { return false; }

    // A remembered source text and the arguments it was filled with.
    struct Match
    {
        QByteArray context;
        QByteArray source;
        QByteArray disambiguation;
        QStringList arguments;
    };

    // While the language the texts were made in is still installed: for each text, the
    // remembered source whose translation, filled with arguments, gives it; the one with the most
    // fixed text wins, so that a bare "%1" never takes a message. Empty contexts where none does.
    QList<Match> find(const QStringList &texts) const;

    // The match in the language installed now.
    static QString remake(const Match &match);

private:
    struct Key
    {
        QByteArray context;
        QByteArray source;
        QByteArray disambiguation;
        bool operator==(const Key &other) const = default;
    };
    friend size_t qHash(const Key &key, size_t seed) { return qHashMulti(seed, key.context, key.source, key.disambiguation); }

    // The program's texts are a fixed set; the bound only guards against texts made at run time.
    static constexpr qsizetype kMaxKeys = 8192;

    mutable QMutex m_mutex;
    mutable QSet<Key> m_keys;
};
