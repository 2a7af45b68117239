#pragma once

#include "app/SingleApplication.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>

class QLocalServer;
class QLocalSocket;
class QSharedMemory;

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

// Where the socket named serverName lives: $XDG_RUNTIME_DIR when it is a folder only this user
// can enter, else a private folder of the temporary location, created 0700. Empty when neither
// is usable (the private folder exists but belongs to someone else or is open to others).
QString socketPath(const QString &serverName);

} // namespace InstanceChannel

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
    void startPrimary();
    void startSecondary();

    bool connectToPrimary(int timeout, ConnectionType type);
    bool writeConfirmedMessage(int timeout, const QByteArray &message, SingleApplication::SendMode sendMode);
    bool writeConfirmedFrame(int timeout, const QByteArray &frame);
    static void writeAck(QLocalSocket *socket);

    SingleApplication *q;
    QSharedMemory *memory = nullptr;
    QLocalSocket *socket = nullptr;
    QLocalServer *server = nullptr;
    quint32 instanceNumber = 0;
    QString blockServerName;
    SingleApplication::Options options;
    QHash<QLocalSocket *, ConnectionReader> connectionMap;
    QStringList userDataList;

private slots:
    void slotConnectionEstablished();
    // Completes every step the socket's buffered bytes allow.
    void slotDataAvailable(QLocalSocket *socket);
    void slotClientConnectionClosed(QLocalSocket *socket);
};
