#pragma once

#include "app/SingleApplication.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstddef>
#include <sys/types.h>

class QLocalSocket;
class QSharedMemory;
class QSocketNotifier;

// The shared-memory block of the guard, in the machine's byte order. The checksum covers every
// byte in front of it, padding included, as it lies in memory.
struct InstanceBlock
{
    quint8 primaryRunning;
    quint32 secondaryCount;
    qint64 primaryPid;
    char primaryUser[128];
    quint16 checksum;
};
static_assert(sizeof(InstanceBlock) == 152);
static_assert(offsetof(InstanceBlock, secondaryCount) == 4);
static_assert(offsetof(InstanceBlock, primaryPid) == 8);
static_assert(offsetof(InstanceBlock, primaryUser) == 16);
static_assert(offsetof(InstanceBlock, checksum) == 144);

// The wire format between instances: QDataStream version Qt_5_6 (big-endian), every frame a
// signed 64-bit length header and a body, each acknowledged by the receiver with one byte.
namespace InstanceChannel {

enum ConnectionType : quint8 {
    ExitingInstance = 1,
    AnnouncingSecondary = 2,
    SendingMessage = 3,
};

enum ConnectionStage : quint8 {
    AwaitInitHeader = 0,
    AwaitInitBody = 1,
    AwaitMessageHeader = 2,
    AwaitMessageBody = 3,
};

inline constexpr qint64 headerLength = 8;
// A frame longer than this closes the connection: no hand-over comes near it.
inline constexpr qint64 maxFrameLength = 1024 * 1024;
inline constexpr char ackByte = '\n';

QByteArray frameHeader(qint64 bodyLength);
// Name, connection type, instance number and the CRC-16 (ISO 3309) over those bytes.
QByteArray initMessage(const QString &serverName, ConnectionType type, quint32 instanceNumber);

// A connection that has not completed its init message within this time is closed, and no more
// than this many connections may wait for theirs: idle peers cannot use up the descriptors.
inline constexpr int initTimeoutMs = 5000;
inline constexpr int maxConnectionsAwaitingInit = 32;
// Past its init, a connection that completes no step (a header, a message) within this time is
// closed, and no more than this many connections are kept in any state: beyond it, the one whose
// last step lies furthest back goes. A second start needs one connection for a few milliseconds.
inline constexpr int idleTimeoutMs = 20000;
inline constexpr int maxConnections = 64;
// How often the primary checks that its socket file is still there.
inline constexpr int socketCheckIntervalMs = 2000;

// Where the socket named serverName lives: $XDG_RUNTIME_DIR when it is a folder only this user
// can enter, else a private folder of the temporary location, created 0700. Another user may take
// any name there first, so the folders "SingleApplication-<uid>", then "-1" to "-15" appended, are
// tried in that order and one that is not a private folder of this user (another user's, open to
// others, a link) is passed over, noted in *passedOver when given. Every instance of the user
// tries the same folders in the same order; a folder that holds the socket already comes first.
// Empty when none is usable.
QString socketPath(const QString &serverName, QStringList *passedOver = nullptr);

// The folder socketPath() puts the socket named serverName in; empty when there is none.
QString privateFolder(const QString &serverName);

} // namespace InstanceChannel

// While one exists, Qt's temporary path is folder. Qt 6.4 keys the System V objects of a
// QSharedMemory and of its semaphore by files it makes in the temporary path (ftok), naming them
// when the QSharedMemory is made and creating them when it creates or attaches: in a folder only
// this user may enter no other user can make those files first, and so hold the objects.
class BlockKeyFolder
{
public:
    explicit BlockKeyFolder(const QString &folder);
    ~BlockKeyFolder();
    BlockKeyFolder(const BlockKeyFolder &) = delete;
    BlockKeyFolder &operator=(const BlockKeyFolder &) = delete;

private:
    QByteArray m_saved;
    bool m_wasSet;
};

// A warning about events that can come in floods (idle peers, a shortage of descriptors): at most
// one line every few seconds, counting the events since the previous line.
class ThrottledWarning
{
public:
    explicit ThrottledWarning(const char *text) : m_text(text) {}
    void note();

private:
    const char *m_text;
    int m_count = 0;
    QElapsedTimer m_last;
};

// The primary's listening socket. Qt 6.4's QLocalServer closes itself and removes its socket file
// when one accept fails (as when the process runs out of descriptors) and never listens again;
// this one backs off and keeps listening, and re-creates its socket file when it was removed.
class ChannelListener : public QObject
{
    Q_OBJECT

public:
    // Listens at socketPath(serverName).
    ChannelListener(const QString &serverName, bool userOnly, QObject *parent = nullptr);
    ~ChannelListener() override;

    // Removes what an earlier primary left at the path and listens there. A failure is logged
    // once, not again on each retry while it lasts.
    bool listen();
    bool isListening() const { return m_fd >= 0; }
    QString path() const { return m_path; }

signals:
    // An accepted connection; the receiver owns the descriptor.
    void accepted(int descriptor);
    // Accepting failed for want of descriptors: the receiver should free some.
    void descriptorsExhausted();
    // An attempt to listen failed; the socket check tries again.
    void listenFailed();

private:
    void acceptPending();
    void checkSocketFile();
    void closeSocket();
    bool failed(const QString &why);

    QString m_serverName;
    QString m_path;
    bool m_userOnly;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_backoff;
    QTimer m_socketCheck;
    ThrottledWarning m_acceptFailed{"Unable to accept a connection on the instance socket; trying again."};
    // The failure of the last attempt to listen; empty while listening.
    QString m_failure;
    bool m_reportedPassedOver = false;
};

// What the primary knows of one accepted connection.
struct ConnectionRecord
{
    qint64 frameLength = 0;
    quint32 instanceId = 0;
    InstanceChannel::ConnectionStage stage = InstanceChannel::AwaitInitHeader;
};

// Parses the bytes that one accepted connection sends, step by step. It takes only the bytes the
// current step lacks, so it never reads past a frame, and it can be fed any buffer directly.
class ConnectionReader
{
public:
    enum class Step {
        None,          // more bytes are needed
        InitHeader,    // init header read: acknowledge
        InitAccepted,  // valid init message: acknowledge
        MessageHeader, // message header read: acknowledge
        Message,       // message complete (takeMessage): acknowledge and deliver
        Rejected,      // bad length, bad init: close without an answer
    };

    explicit ConnectionReader(const QString &serverName);

    const ConnectionRecord &record() const { return m_record; }
    bool rejected() const { return m_rejected; }
    // Connection type of the accepted init message.
    InstanceChannel::ConnectionType connectionType() const { return m_type; }

    // Bytes the current step still lacks: 0 when it completes without more (an empty body),
    // -1 once the connection was rejected.
    qint64 bytesWanted() const;

    // Takes at most bytesWanted() bytes from the front of input, advancing it, and completes the
    // current step when it can. Call again while input holds bytes or bytesWanted() is 0.
    Step consume(QByteArrayView &input);

    QByteArray takeMessage();

private:
    Step readMessageHeader(InstanceChannel::ConnectionStage nextStage);
    Step readInitMessageBody();
    Step readMessageBody();
    Step reject();

    QString m_serverName;
    ConnectionRecord m_record;
    QByteArray m_pending;
    QByteArray m_message;
    InstanceChannel::ConnectionType m_type = InstanceChannel::SendingMessage;
    bool m_rejected = false;
};

class SingleApplicationPrivate : public QObject
{
    Q_OBJECT

public:
    using ConnectionType = InstanceChannel::ConnectionType;
    using ConnectionStage = InstanceChannel::ConnectionStage;

    explicit SingleApplicationPrivate(SingleApplication *q);
    ~SingleApplicationPrivate() override;

    static void randomSleep();
    static QString getUsername();

    void genBlockServerName();
    InstanceBlock *block() const;
    quint16 blockChecksum() const;
    void initializeMemoryBlock();
    // Creates or attaches the block and locks it once it is consistent. Returns why the block
    // cannot be used (memory is null then), empty when it is locked.
    QString openBlock();
    // Waits, locked, for the block's checksum to match; empty when it does and the block is locked.
    QString waitForConsistentBlock();
    void unlockBlock(const char *when);
    void startPrimary();
    void startSecondary();

    bool connectToPrimary(int timeout, ConnectionType type);
    bool writeConfirmedMessage(int timeout, const QByteArray &message, SingleApplication::SendMode sendMode);
    bool writeConfirmedFrame(int timeout, const QByteArray &frame);
    static void writeAck(QLocalSocket *socket);

    SingleApplication *q;
    // Null when the election runs on the socket alone.
    QSharedMemory *memory = nullptr;
    QLocalSocket *socket = nullptr;
    ChannelListener *server = nullptr;
    quint32 instanceNumber = 0;
    SingleApplication::SendFailure sendFailure = SingleApplication::SendFailure::None;
    QString blockServerName;
    SingleApplication::Options options;
    // An accepted connection: its parser and the timer that closes it when it stalls.
    struct AcceptedConnection
    {
        ConnectionReader reader;
        QTimer *deadline = nullptr;
    };
    QHash<QLocalSocket *, AcceptedConnection> connectionMap;
    // Accepted connections whose init message is not complete yet, oldest first.
    QList<QPointer<QLocalSocket>> awaitingInit;
    // Every accepted connection, the one whose last completed step lies furthest back first.
    QList<QPointer<QLocalSocket>> byLastStep;
    ThrottledWarning initTimedOut{"Closed a connection that sent no init message in time."};
    ThrottledWarning tooManyAwaitingInit{"Closed the oldest connection waiting for its init message: too many wait."};
    ThrottledWarning idleTimedOut{"Closed a connection that completed no step in time."};
    ThrottledWarning tooManyConnections{"Closed the connection idle longest: too many connections."};
    QStringList userDataList;

    // Whether something listens on the channel's socket: a primary that the block does not know
    // of (the block was lost while it runs).
    bool primaryAnswersOnSocket() const;

private slots:
    void slotConnectionEstablished(int descriptor);
    void closeOldestAwaitingInit();
    // Frees a descriptor: closes the connection whose last step lies furthest back.
    void closeLeastRecentlyActive();
    // Completes every step the socket's buffered bytes allow.
    void slotDataAvailable(QLocalSocket *socket);
    // A completed step: the connection moves to the back of byLastStep, its deadline restarts.
    void noteStep(QLocalSocket *socket, qint64 timeoutMs);
    void slotClientConnectionClosed(QLocalSocket *socket);
};
