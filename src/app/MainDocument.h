#pragma once

#include <QUrl>

class QQmlApplicationEngine;

namespace startup {

// The main window's document.
inline const QUrl mainDocumentUrl{QStringLiteral("qrc:/qml/Orbisk/main.qml")};

// Loads url into engine. A document that yields no root object is a start-up failure: its errors
// are written to standard error (also in log mode, where messages go to the log file) and false
// is returned. Warnings of a document that did load take the usual way of messages.
// Main thread.
bool loadMainDocument(QQmlApplicationEngine &engine, const QUrl &url = mainDocumentUrl);

} // namespace startup
