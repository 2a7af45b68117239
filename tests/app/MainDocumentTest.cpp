// Loading the main document: a document that does not load is a start-up failure with its errors
// on standard error, whatever message handler is installed.

#include "app/Logging.h"
#include "app/MainDocument.h"

#include <QFile>
#include <QQmlApplicationEngine>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// Standard error of the process while it lives, in a file.
class CapturedStandardError
{
public:
    CapturedStandardError()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~CapturedStandardError() { restore(); }

    QString text()
    {
        restore();
        QFile file(m_file.fileName());
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

void silentHandler(QtMsgType, const QMessageLogContext &, const QString &) {}

TEST(MainDocument, FailuresNameTheDocumentAndEveryErrorOnStandardError)
{
    struct Case
    {
        QString url;
        QString error; // a part of the error line
    };
    const QList<Case> cases = {
        {QStringLiteral("qrc:/documents/broken.qml"), QStringLiteral("qrc:/documents/broken.qml:5:5: NoSuchType is not a type")},
        {QStringLiteral("qrc:/documents/absent.qml"), QStringLiteral("No such file or directory")},
    };
    // Messages go elsewhere (as in log mode): the errors still reach standard error.
    const QtMessageHandler previous = qInstallMessageHandler(silentHandler);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        QQmlApplicationEngine engine;
        CapturedStandardError captured;
        EXPECT_FALSE(startup::loadMainDocument(engine, QUrl(c.url)));
        const QString text = captured.text();
        EXPECT_TRUE(text.contains(QStringLiteral("the main window could not be loaded from ") + c.url)) << text.toStdString();
        EXPECT_TRUE(text.contains(c.error)) << text.toStdString();
        EXPECT_TRUE(engine.rootObjects().isEmpty());
        // The engine prints its warnings again afterwards.
        EXPECT_TRUE(engine.outputWarningsToStandardError());
    }
    qInstallMessageHandler(previous);
}

TEST(MainDocument, ADocumentThatLoadsGivesItsWindow)
{
    QQmlApplicationEngine engine;
    CapturedStandardError captured;
    EXPECT_TRUE(startup::loadMainDocument(engine, QUrl(QStringLiteral("qrc:/documents/window.qml"))));
    EXPECT_FALSE(captured.text().contains(QStringLiteral("could not be loaded")));
    ASSERT_EQ(engine.rootObjects().size(), 1);
    EXPECT_TRUE(engine.rootObjects().first()->inherits("QQuickWindow"));
}

} // namespace
