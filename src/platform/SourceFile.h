#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QIODevice>
#include <QString>

// The one way to read an image file that a user, a folder or another process named. Only a
// regular file is opened (links resolved): a folder, a named pipe, a device or a socket named
// like an image is refused with a message instead of blocking in open() or reading for ever.
// The type is checked before opening, the open never blocks, and the opened descriptor is
// checked again. Nothing past the size seen at opening is read, so a file that grows meanwhile
// cannot take the memory, and whole-file reads stop at kMaxBytes.
// Re-entrant; any thread.
class SourceFile
{
    Q_DECLARE_TR_FUNCTIONS(ImageCodecs)

public:
    static constexpr qint64 kMaxBytes = qint64(2) << 30;

    SourceFile() = default;
    explicit SourceFile(const QString &path) { open(path); }
    ~SourceFile();
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // followLinks false refuses a symbolic link at path instead of opening what it names.
    bool open(const QString &path, bool followLinks = true);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // The open descriptor, for what else is read of the same file (its attributes, its status);
    // -1 when closed. It stays the file's.
    int handle() const { return m_fd; }
    // Why the last open or read failed, and the system's error number for it (0 when the file
    // was refused for its type).
    QString errorString() const { return m_error; }
    int errorCode() const { return m_errorCode; }
    // The size at opening: the most that is ever read.
    qint64 size() const { return m_size; }
    bool atEnd() const { return m_pos >= m_size; }

    // Up to maxBytes at offset, never past size(); the count read, 0 at the end, -1 on error.
    qint64 readAt(qint64 offset, char *data, qint64 maxBytes);
    // Up to maxBytes from the current position, never past size(); empty at the end. A read
    // error gives false.
    bool read(qint64 maxBytes, QByteArray *piece);
    // The whole file from its start; false when it is larger than kMaxBytes or a read fails.
    bool readAll(QByteArray *bytes);

    // Empty when path is a regular file once links are resolved, or when nothing is at path (or it
    // cannot be looked at); else why it would be refused. Only a look: a reader opens the file.
    static QString typeProblem(const QString &path);
    // The whole file as readAll gives it; *error says why not when given.
    static bool readFile(const QString &path, QByteArray *bytes, QString *error = nullptr);
    // At most maxBytes from the start of the file; empty when it cannot be read.
    static QByteArray readHead(const QString &path, qint64 maxBytes);

private:
    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_pos = 0;
    QString m_error;
    int m_errorCode = 0;
};

// A random-access, read-only device over an open SourceFile, for readers that take a device
// (Qt's image reader, header walkers). Ends at the file's size at opening. The file must outlive it.
class SourceDevice : public QIODevice
{
public:
    explicit SourceDevice(SourceFile *file);
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file->size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    SourceFile *m_file;
};
