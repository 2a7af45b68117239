// A client written here speaks the channel's wire format byte for byte to a primary probe
// process: what a valid exchange gets, and what the primary refuses.

#include "InstanceTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace instancetest;

namespace {

// Byte the primary sends back after each length field and after each body it accepts; the tests
// count these to see how far the primary got.
constexpr int kAck = 0x0A;
// What readByte yields here once the primary has closed the connection.
constexpr int kClosed = -1;
constexpr int kNoAnswer = -2;

// Each test gets its own rig with one primary probe process, and talks to its socket through a raw
// client.
class WireTest : public ::testing::Test
{
protected:
    // The probe's first printed line must say it became the primary, and its block-pid line must
    // appear before any test connects.
    void SetUp() override
    {
        QByteArray line;
        // startInstance hands back the probe's first line through the pointer, so a failed start
        // shows what the probe printed instead.
        primary = rig.startInstance(&line);
        ASSERT_TRUE(line.startsWith("primary")) << line.constData();
        ASSERT_TRUE(primary->waitLine("block-pid"));
    }

    // The init body every valid client sends, built from the rig's server name, with the given
    // instance number; messages are then printed as "message <instance> <hex>".
    QByteArray init(quint32 instance = 5) const { return initBody(rig.serverName, 3, instance); }

    // Runs a valid client to the end, proving that the primary still serves after whatever the
    // test did before, and collects every message the primary printed so far.
    QList<QByteArray> messagesAfterProbeClient()
    {
        RawClient client(rig.socketPath());
        EXPECT_TRUE(client.connected());
        const QByteArray body = init(99);
        // Everything goes out in one write: init length, init body, message length and the
        // four-byte message.
        client.send(be64(body.size()) + body + be64(4) + "done");
        // Four acknowledgements: one for each length field and one for each body.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(client.readByte(), kAck);
        EXPECT_TRUE(primary->waitLine("message 99 " + QByteArray("done").toHex()));
        QList<QByteArray> messages;
        // Lines of this probe client (instance 99) are left out, so only what earlier clients got
        // delivered remains.
        for (const QByteArray &line : primary->linesSeen()) {
            if (line.startsWith("message ") && !line.startsWith("message 99 "))
                messages << line;
        }
        return messages;
    }

    Rig rig;
    std::unique_ptr<Child> primary;
};

} // namespace

TEST_F(WireTest, StepByStepExchangeIsAcknowledgedAndDelivered)
{
    RawClient client(rig.socketPath());
    ASSERT_TRUE(client.connected());
    const QByteArray body = init(5);
    // This rig's init body has 35 bytes, the length that the refusal cases below hard-code.
    ASSERT_EQ(body.size(), 35);
    // Each part goes out alone and must be acknowledged before the next, so the primary answers a
    // length before its body arrives.
    client.send(be64(35));
    EXPECT_EQ(client.readByte(), kAck);
    client.send(body);
    EXPECT_EQ(client.readByte(), kAck);
    const QByteArray message = "/tmp/a.jpg\n/tmp/b folder";
    client.send(be64(message.size()));
    EXPECT_EQ(client.readByte(), kAck);
    client.send(message);
    EXPECT_EQ(client.readByte(), kAck);
    EXPECT_TRUE(primary->waitLine("message 5 " + message.toHex()));

    // The connection stays open for further messages, the empty one included.
    client.send(be64(3) + "two");
    EXPECT_EQ(client.readByte(), kAck);
    EXPECT_EQ(client.readByte(), kAck);
    EXPECT_TRUE(primary->waitLine("message 5 " + QByteArray("two").toHex()));
    // An empty message gets two acknowledgements too: one for its zero length and one for its
    // empty body.
    client.send(be64(0));
    EXPECT_EQ(client.readByte(), kAck);
    EXPECT_EQ(client.readByte(), kAck);
    EXPECT_TRUE(primary->waitLine("message 5"));
}

TEST_F(WireTest, InitAndMessageWrittenInOneGoAreDelivered)
{
    RawClient client(rig.socketPath());
    const QByteArray body = init(8);
    // Three lengths and three bodies in one write give six acknowledgements, and both messages
    // come out in order.
    client.send(be64(body.size()) + body + be64(5) + "hello" + be64(5) + "again");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(client.readByte(), kAck) << i;
    EXPECT_TRUE(primary->waitLine("message 8 " + QByteArray("hello").toHex()));
    EXPECT_TRUE(primary->waitLine("message 8 " + QByteArray("again").toHex()));
}

TEST_F(WireTest, BodyArrivingWithTheCloseIsStillDelivered)
{
    {
        RawClient client(rig.socketPath());
        const QByteArray body = init(6);
        // The write side is shut right after the whole exchange, and the client is then destroyed
        // without reading any acknowledgement; the message must still be printed.
        client.send(be64(body.size()) + body + be64(6) + "closed");
        client.shutdownWrite();
    }
    EXPECT_TRUE(primary->waitLine("message 6 " + QByteArray("closed").toHex()));
}

TEST_F(WireTest, BadConnectionsAreRefusedWithoutDelivery)
{
    const QByteArray good = init(4);
    // An init built the same way but carrying a server name other than the rig's.
    const QByteArray otherName = initBody(QStringLiteral("ZZZZZZZZZZZZZZZZZZZZZZ=="), 3, 4);
    struct Case
    {
        const char *what;
        QByteArray bytes;
        // How many acknowledgements arrive before the close: 0 when the init length itself is
        // refused, 1 when the init body is refused, 2 when the message length is refused after a
        // valid init.
        int acksBeforeClose;
        bool closeEarly; // the client closes instead of waiting for the primary
    };
    // The oversized lengths are one past 1024 * 1024 bytes, and the negative ones go out as 64-bit
    // two's complement values.
    const QList<Case> cases = {
        {"wrong instance name", be64(otherName.size()) + otherName + be64(3) + "bad", 1, false},
        {"wrong checksum", be64(35) + initBody(rig.serverName, 3, 4, 1) + be64(3) + "bad", 1, false},
        {"negative init length", be64(-1) + good, 0, false},
        {"oversized init length", be64(1024 * 1024 + 1) + good, 0, false},
        {"negative message length", be64(35) + good + be64(-2) + "bad", 2, false},
        {"oversized message length", be64(35) + good + be64(1024 * 1024 + 1) + "bad", 2, false},
        {"closed before the init is complete", be64(35) + good.left(20), 1, true},
        {"closed after a bad init with a message behind it", be64(3) + "bad" + be64(3) + "bad", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(rig.socketPath());
        ASSERT_TRUE(client.connected());
        client.send(c.bytes);
        for (int i = 0; i < c.acksBeforeClose; ++i)
            EXPECT_EQ(client.readByte(), kAck);
        if (c.closeEarly) {
            client.shutdownWrite();
        }
        // In every case the connection ends closed, with no further acknowledgement.
        EXPECT_EQ(client.readByte(), kClosed);
    }
    // No refused connection delivered anything, and a valid client is still served afterwards.
    EXPECT_TRUE(messagesAfterProbeClient().isEmpty());
    EXPECT_EQ(primary->process().state(), QProcess::Running);
}

TEST_F(WireTest, PeerOfAnotherUserIsClosedWithoutAnAnswer)
{
    // Switching to another user needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Open the folder and the socket, which normally keep other users out, to reach the
    // credentials check behind them.
    ASSERT_EQ(::chmod(QFile::encodeName(rig.dir.path()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(rig.runtimeDir).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(rig.socketPath()).constData(), 0777), 0);
    const QByteArray body = init(3);
    const QByteArray bytes = be64(body.size()) + body + be64(5) + "alien";
    const QString path = rig.socketPath();

    // The client runs in a forked child so that only it changes user; its exit code reports the
    // outcome, 10, 11 and 12 telling apart which step failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process could no longer change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        RawClient client(path);
        if (!client.connected())
            ::_exit(11);
        client.send(bytes);
        // Closed, and not one acknowledgement.
        ::_exit(client.readByte() == kClosed ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0: the primary closed the connection without sending a single acknowledgement.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(messagesAfterProbeClient().isEmpty());
}
