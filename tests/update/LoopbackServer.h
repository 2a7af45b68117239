#pragma once

// A loopback HTTP or HTTPS server for the update and analytics tests: Python's http.server,
// driven through two files in its own temporary folder. "routes.json" maps "METHOD /path" (or
// "/path" for any method) to a reply; every request is appended to "requests.jsonl" before it is
// answered. HTTPS uses a self-signed certificate made here with openssl and trusted only inside
// this test process. Only 127.0.0.1 is ever bound.

#include "Waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace loopback {

// Reply fields: "status" (200), "body" (text) or "file" (a path whose bytes are sent), "headers"
// (object), "length" (a Content-Length to claim instead of the real one), "delay" (seconds before
// answering), "stall_after" (bytes sent before going silent for "stall_seconds", 30 by default),
// "drop_after" (bytes sent before the connection is closed), "pause_after" (bytes sent before a
// pause of "pause_seconds", 1 by default, after which the rest follows), "chunked" (true: sent with chunked
// transfer encoding and no Content-Length, in pieces of "chunk_size" bytes, 16384 by default;
// "generate": that many blanks instead of the body), "trickle_every" (seconds between the body's
// bytes, sent one at a time).
// After a chunked body the server appends {"path", "sent", "complete"} to "sent.jsonl": how
// many body bytes the client took before it closed the connection; while sending, it keeps
// {"path", "sent"} in "progress.json", renewed at every MiB.
inline const char *serverScript()
{
    return R"PY(
import json, os, socket, ssl, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

root = sys.argv[1]
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": body.decode("utf-8", "replace"), "time": time.time()}
        with lock:
            with open(os.path.join(root, "requests.jsonl"), "a") as log:
                log.write(json.dumps(record) + "\n")
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        path = self.path.split("?")[0]
        route = routes.get(self.command + " " + path) or routes.get(path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if route.get("delay"):
            time.sleep(route["delay"])
        data = route.get("body", "").encode("utf-8")
        if "file" in route:
            with open(route["file"], "rb") as f:
                data = f.read()
        self.send_response(route.get("status", 200))
        for key, value in route.get("headers", {}).items():
            self.send_header(key, value)
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(route.get("length", len(data))))
        self.end_headers()
        if self.command == "HEAD":
            return
        if route.get("chunked"):
            size = route.get("chunk_size", 16384)
            total = route.get("generate", len(data))
            filler = b" " * size
            sent = 0
            complete = False
            try:
                while sent < total:
                    piece = filler[:total - sent] if "generate" in route else data[sent:sent + size]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.wfile.flush()
                    sent += len(piece)
                    if sent % (1 << 20) < len(piece):
                        with open(os.path.join(root, "progress.json.new"), "w") as f:
                            f.write(json.dumps({"path": path, "sent": sent}))
                        os.replace(os.path.join(root, "progress.json.new"), os.path.join(root, "progress.json"))
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                complete = True
            except (OSError, ssl.SSLError):
                self.close_connection = True
            with lock:
                with open(os.path.join(root, "sent.jsonl"), "a") as log:
                    log.write(json.dumps({"path": path, "sent": sent, "complete": complete}) + "\n")
            return
        if "trickle_every" in route:
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(route["trickle_every"])
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True
            return
        if "pause_after" in route:
            self.wfile.write(data[:route["pause_after"]])
            self.wfile.flush()
            time.sleep(route.get("pause_seconds", 1))
            self.wfile.write(data[route["pause_after"]:])
            return
        if "stall_after" in route:
            self.wfile.write(data[:route["stall_after"]])
            self.wfile.flush()
            time.sleep(route.get("stall_seconds", 30))
            self.close_connection = True
            return
        if "drop_after" in route:
            self.wfile.write(data[:route["drop_after"]])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(data)

    do_GET = do_HEAD = do_POST = handle_any

class Server(ThreadingHTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";
}

class Server
{
public:
    explicit Server(bool tls) : m_tls(tls) {}

    ~Server()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(waits::kCeilingMs);
        }
    }

    // Starts the server; false with *error when python3 or openssl is missing.
    bool start(QString *error)
    {
        const QString dir = m_dir.path();
        QFile script(dir + QStringLiteral("/server.py"));
        if (!script.open(QIODevice::WriteOnly) || script.write(serverScript()) < 0)
            return fail(error, QStringLiteral("cannot write the server script"));
        script.close();
        setRoutes({});
        QStringList args{script.fileName(), dir};
        if (m_tls) {
            const QString cert = dir + QStringLiteral("/cert.pem");
            const QString key = dir + QStringLiteral("/key.pem");
            const int rc = QProcess::execute(
                QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                 QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
            if (rc != 0)
                return fail(error, QStringLiteral("openssl could not make a certificate"));
            trust(cert);
            args << cert << key;
        }
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral("python3"), args);
        if (!m_process.waitForStarted(waits::kCeilingMs))
            return fail(error, QStringLiteral("python3 did not start"));
        if (!QTest::qWaitFor([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                             waits::kCeilingMs)
            || !m_process.canReadLine())
            return fail(error, QStringLiteral("the server did not start: ") + QString::fromLocal8Bit(m_process.readAllStandardError()));
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0 || fail(error, QStringLiteral("no port"));
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(m_port).arg(path));
    }

    QString folder() const { return m_dir.path(); }

    void setRoutes(const QJsonObject &routes)
    {
        m_routes = routes;
        QFile file(m_dir.path() + QStringLiteral("/routes.json.new"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(m_routes).toJson());
        file.close();
        // Replace atomically: the server may read it at any moment.
        QFile::remove(m_dir.path() + QStringLiteral("/routes.json"));
        QFile::rename(file.fileName(), m_dir.path() + QStringLiteral("/routes.json"));
    }

    void setRoute(const QString &key, const QJsonObject &reply)
    {
        QJsonObject routes = m_routes;
        routes.insert(key, reply);
        setRoutes(routes);
    }

    // A file whose bytes a route may send.
    QString writeFile(const QString &name, const QByteArray &data) const
    {
        QFile file(m_dir.path() + QLatin1Char('/') + name);
        file.open(QIODevice::WriteOnly);
        file.write(data);
        return file.fileName();
    }

    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> list;
        QFile file(m_dir.path() + QStringLiteral("/requests.jsonl"));
        if (!file.open(QIODevice::ReadOnly))
            return list;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                list.append(QJsonDocument::fromJson(line).object());
        }
        return list;
    }

    QList<QJsonObject> requests(const QString &method, const QString &pathPrefix = QString()) const
    {
        QList<QJsonObject> list;
        for (const QJsonObject &request : requests()) {
            if (request.value(QStringLiteral("method")).toString() == method
                && request.value(QStringLiteral("path")).toString().startsWith(pathPrefix))
                list.append(request);
        }
        return list;
    }

    void clearRequests() const
    {
        QFile::remove(m_dir.path() + QStringLiteral("/requests.jsonl"));
        QFile::remove(m_dir.path() + QStringLiteral("/sent.jsonl"));
        QFile::remove(m_dir.path() + QStringLiteral("/progress.json"));
    }

    // Body bytes of the chunked reply being sent, counted in whole MiB as they go out.
    qint64 chunkedProgress() const
    {
        QFile file(m_dir.path() + QStringLiteral("/progress.json"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return qint64(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("sent")).toDouble());
    }

    // The records of chunked bodies whose sending has ended (see serverScript).
    QList<QJsonObject> chunkedSends() const
    {
        QList<QJsonObject> list;
        QFile file(m_dir.path() + QStringLiteral("/sent.jsonl"));
        if (!file.open(QIODevice::ReadOnly))
            return list;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                list.append(QJsonDocument::fromJson(line).object());
        }
        return list;
    }

private:
    static bool fail(QString *error, const QString &text)
    {
        if (error)
            *error = text;
        return false;
    }

    // The certificate becomes a trusted root of this process only.
    static void trust(const QString &certPath)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(QSslCertificate::fromPath(certPath));
        QSslConfiguration::setDefaultConfiguration(config);
    }

    bool m_tls = false;
    int m_port = 0;
    QTemporaryDir m_dir;
    QProcess m_process;
    QJsonObject m_routes;
};

// An address on which nothing listens: connections are refused at once.
inline QUrl closedPortUrl(const QString &path)
{
    return QUrl(QStringLiteral("http://127.0.0.1:9%1").arg(path));
}

} // namespace loopback
