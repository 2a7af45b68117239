/*
 * Loads the main QML document with the engine's own warning printing switched off. Its warnings
 * are gathered for the length of the load. On failure they go straight to standard error under a
 * heading. On success they are passed to the message handler only when the engine had been set to
 * print them.
 */
#include "app/MainDocument.h"

#include "app/Logging.h"

#include <QCoreApplication>
#include <QList>
#include <QQmlApplicationEngine>
#include <QQmlError>

#include <cstdio>

namespace startup {

bool loadMainDocument(QQmlApplicationEngine &engine, const QUrl &url)
{
    // Collected instead of printed, so that a failure can put them on standard error whatever
    // message handler is installed.
    QList<QQmlError> errors;
    const bool printed = engine.outputWarningsToStandardError();
    engine.setOutputWarningsToStandardError(false);
    const auto collect =
        QObject::connect(&engine, &QQmlEngine::warnings, [&errors](const QList<QQmlError> &list) { errors += list; });
    // Success means a new, non-null root object, so objects from earlier loads into the same
    // engine do not count for this one.
    const qsizetype before = engine.rootObjects().size();
    engine.load(url);
    QObject::disconnect(collect);
    // Restores the engine's own choice, so later documents print their warnings as before.
    engine.setOutputWarningsToStandardError(printed);

    const bool loaded = engine.rootObjects().size() > before && engine.rootObjects().last() != nullptr;
    if (!loaded) {
        std::fprintf(stderr, "%s: the main window could not be loaded from %s\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(url.toString()));
        if (errors.isEmpty())
            std::fputs("  (the document produced no object and reported no error)\n", stderr);
        for (const QQmlError &error : std::as_const(errors))
            std::fprintf(stderr, "  %s\n", qPrintable(error.toString()));
        std::fflush(stderr);
        return false;
    }
    if (printed) {
        for (const QQmlError &error : std::as_const(errors))
            qWarning().noquote() << error.toString();
    }
    qCDebug(lcApp) << "Loaded" << url;
    return true;
}

} // namespace startup
