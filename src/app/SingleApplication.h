#pragma once

#include <QApplication>
#include <QByteArray>
#include <QFlags>
#include <QString>
#include <QStringList>

class SingleApplicationPrivate;

// The application object with a single-instance guard. While it is constructed it elects itself
// the primary instance of this program (for this user, with PerUser) or joins a running primary
// as a secondary one; the election uses a shared-memory block and a local socket server under a
// common name, and the socket alone where the block cannot be used (another user holds its keys).
// Secondaries talk to the primary through sendMessage. Main thread only.
class SingleApplication : public QApplication
{
    Q_OBJECT

public:
    enum Mode {
        PerUser = 1,
        NotifySecondaryStart = 4,
        NameWithoutVersion = 8,
        NameWithoutPath = 16,
    };
    Q_DECLARE_FLAGS(Options, Mode)

    enum SendMode {
        ReturnAfterAck = 0,
        WaitForPrimaryExit = 1,
    };

    // Why the last sendMessage failed.
    enum class SendFailure {
        None,
        NotConnected, // no primary accepted the connection in time
        Closed,       // the primary closed the connection without acknowledging
        TimedOut,     // an acknowledgement did not come in time
    };

    // Runs the election. An instance that may not stay (secondaryAllowed false) announces itself
    // to the primary and ends the process with status 0.
    SingleApplication(int &argc, char **argv, bool secondaryAllowed, QFlags<SingleApplication::Mode> options,
                      int timeout, const QString &userData);
    ~SingleApplication() override;

    bool isPrimary() const;
    bool isSecondary() const;
    quint32 instanceId() const;
    qint64 primaryPid() const;
    QString primaryUser() const;
    QString currentUser() const;
    QStringList userData() const;

    // Sends message to the primary and waits for its acknowledgements, each of the connection and
    // the exchange within timeout milliseconds. False in the primary and on any failure.
    bool sendMessage(const QByteArray &message, int timeout, SingleApplication::SendMode sendMode = ReturnAfterAck);
    SendFailure lastSendFailure() const;

signals:
    void instanceStarted();
    void receivedMessage(uint instanceId, QByteArray message);

private:
    friend class SingleApplicationPrivate;

    SingleApplicationPrivate *d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SingleApplication::Options)
