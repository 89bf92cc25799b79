/*
 * Runs a small HTTP/1.1 server on the local host for the browser extension, on a thread of its
 * own. LocalBridge owns that thread and a BridgeWorker; it must be started once and stopped once,
 * and stop blocks until the worker has closed every socket. The worker accepts connections, feeds
 * each one's bytes to a parser until a request is complete, and then routes it. A status request
 * or an error is answered at once. A download or receipt request is passed to the handlers with a
 * BridgeReply, and that reply may be called from any thread. BridgeLink is shared by the bridge,
 * the worker and every reply, and through it a reply posts its answer back to the worker's thread,
 * or is dropped once the worker has stopped.
 */
#include "local_bridge.h"

#include "engine/values/bridge_request.h"
#include "engine/values/json_codec.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tolvern;

// What outlives the worker: replies find the worker through it, and the bridge reads its
// figures after the worker is gone.
struct BridgeLink {
    QMutex mutex;
    // Cleared by BridgeWorker::stop under the mutex, which is the signal that later replies must
    // be dropped.
    BridgeWorker* worker = nullptr; // guarded by mutex; null once stopped
    // Stays 0 until listening succeeds, and port() then falls back to the configured port.
    std::atomic<quint16> boundPort{0};
    // Only ever raised, by the worker with compare-and-swap, and read by the bridge from another
    // thread.
    std::atomic<qint64> peakRequestBytes{0};
};

enum class ReplyKind { download, receipt };

// Shared by every copy of one BridgeReply. The answered flag lets exactly one answer through. If
// the last copy is destroyed unanswered, the destructor delivers an empty answer, so the client
// still gets a 409 or 404 instead of waiting for the deadline.
struct BridgeReplyState {
    std::shared_ptr<BridgeLink> link;
    QUuid client;
    std::optional<QString> origin;
    ReplyKind kind;
    std::atomic<bool> answered{false};

    void deliver(std::optional<QUuid> jobID);
    ~BridgeReplyState()
    {
        if (!answered.exchange(true))
            deliver(std::nullopt);
    }
};

namespace {

// Codes not listed get the phrase "Error".
const char* reasonPhrase(int code)
{
    switch (code) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Error";
    }
}

QJsonObject errorBody(const char* text)
{
    return QJsonObject{{QStringLiteral("error"), QString::fromUtf8(text)}};
}

QJsonObject acceptedBody(const QUuid& jobID)
{
    return QJsonObject{{QStringLiteral("accepted"), true}, {QStringLiteral("id"), json::uuidText(jobID)}};
}

// A 204 carries no body and a Content-Length of 0. Every answer closes the connection. With an
// origin, the answer echoes that origin and adds the CORS headers the extension needs,
// private-network access included.
QByteArray answerBytes(int code, const QJsonObject& body, const std::optional<QString>& origin)
{
    const QByteArray payload = code == 204 ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray head;
    head += "HTTP/1.1 " + QByteArray::number(code) + ' ' + reasonPhrase(code) + "\r\n";
    head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
    head += "Connection: close\r\n";
    head += "Cache-Control: no-store\r\n";
    if (origin) {
        head += "Access-Control-Allow-Origin: " + origin->toUtf8() + "\r\n";
        head += "Vary: Origin\r\n";
        head += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
        head += "Access-Control-Allow-Headers: Authorization, Content-Type\r\n";
        head += "Access-Control-Allow-Private-Network: true\r\n";
    }
    head += "\r\n";
    return head + payload;
}

} // namespace

// Lives on the bridge's thread and owns the listener and every socket there.
class BridgeWorker : public QObject {
public:
    BridgeWorker(std::shared_ptr<BridgeLink> link, QString token, LocalBridge::EnqueueHandler enqueue,
                 LocalBridge::StatusHandler status, LocalBridge::ReceiptHandler receipt, quint16 port,
                 std::chrono::milliseconds deadline, QString version)
        : link_(std::move(link)), token_(std::move(token)), enqueue_(std::move(enqueue)), status_(std::move(status)),
          receipt_(std::move(receipt)), port_(port), deadline_(deadline), version_(std::move(version))
    {
    }

    void listen();
    void stop();
    void answer(const QUuid& id, ReplyKind kind, const std::optional<QUuid>& jobID,
                const std::optional<QString>& origin);

private:
    // An answer is accepted only in handling, so a reply that arrives after a 400, a timeout or
    // the peer's close does nothing.
    enum class Phase { reading, handling, answering };
    struct Client {
        QTcpSocket* socket = nullptr;
        QByteArray buffer;
        BridgeRequestParser parser;
        Phase phase = Phase::reading;
        // Once the request is complete: a second descriptor of the connection, so that the
        // answer still goes out after the client shut down its sending side (Qt closes its
        // own descriptor when it reads the end of the stream).
        int held = -1;
    };

    void accept();
    void receive(const QUuid& id);
    void handle(const QUuid& id, const BridgeRequest& request);
    void respond(const QUuid& id, int code, const QJsonObject& body, const std::optional<QString>& origin);
    void finishSending(const QUuid& id);
    void cancel(const QUuid& id);
    void linger(QTcpSocket* socket);
    // The connection's end seen by Qt: the exchange ends, unless a complete request still
    // waits for its answer on the held descriptor.
    void peerClosed(const QUuid& id);
    static void release(Client& client);
    BridgeReply makeReply(const QUuid& id, ReplyKind kind, const std::optional<QString>& origin);
    void reportStatus(const QString& text);

    std::shared_ptr<BridgeLink> link_;
    const QString token_;
    const LocalBridge::EnqueueHandler enqueue_;
    const LocalBridge::StatusHandler status_;
    const LocalBridge::ReceiptHandler receipt_;
    const quint16 port_;
    const std::chrono::milliseconds deadline_;
    const QString version_;
    QTcpServer* listener_ = nullptr;
    // Each connection is keyed by a random UUID, so a stale timer or reply can never reach a later
    // connection.
    QHash<QUuid, Client> clients_;
};

void BridgeReplyState::deliver(std::optional<QUuid> jobID)
{
    // The post is made while the mutex is held, so stop(), which clears the pointer under the same
    // mutex, cannot run between the check and the post. The captures are copies, because this
    // state may be gone before the lambda runs.
    QMutexLocker lock(&link->mutex);
    BridgeWorker* worker = link->worker;
    if (!worker)
        return;
    QMetaObject::invokeMethod(
        worker,
        [worker, client = client, kind = kind, jobID, origin = origin] { worker->answer(client, kind, jobID, origin); },
        Qt::QueuedConnection);
}

void BridgeReply::operator()(std::optional<QUuid> jobID) const
{
    // The exchange lets the first call win. Later calls, and the destructor's fallback, find
    // answered already set and do nothing.
    if (state_ && !state_->answered.exchange(true))
        state_->deliver(jobID);
}

BridgeReply BridgeWorker::makeReply(const QUuid& id, ReplyKind kind, const std::optional<QString>& origin)
{
    auto state = std::make_shared<BridgeReplyState>();
    state->link = link_;
    state->client = id;
    state->origin = origin;
    state->kind = kind;
    return BridgeReply(std::move(state));
}

void BridgeWorker::reportStatus(const QString& text)
{
    if (status_)
        status_(text);
}

// Listens on the local host only. The proxy is turned off so the server binds directly. If binding
// fails, only the unavailable status is reported and boundPort stays 0.
void BridgeWorker::listen()
{
    listener_ = new QTcpServer(this);
    listener_->setProxy(QNetworkProxy::NoProxy);
    connect(listener_, &QTcpServer::newConnection, this, &BridgeWorker::accept);
    if (!listener_->listen(QHostAddress::LocalHost, port_)) {
        reportStatus(LocalBridge::unavailableText());
        return;
    }
    link_->boundPort = listener_->serverPort();
    reportStatus(LocalBridge::readyText());
}

void BridgeWorker::stop()
{
    {
        QMutexLocker lock(&link_->mutex);
        link_->worker = nullptr;
    }
    // Every socket is a child of the listener, lingering ones included.
    QHash<QUuid, Client> open = std::exchange(clients_, {});
    for (Client& client : open) {
        release(client);
        disconnect(client.socket, nullptr, this, nullptr);
        client.socket->abort();
    }
    if (listener_) {
        listener_->close();
        delete listener_;
        listener_ = nullptr;
    }
}

void BridgeWorker::accept()
{
    // Drains every pending connection. Any connection beyond kMaxClients is aborted at once.
    while (QTcpSocket* socket = listener_->nextPendingConnection()) {
        if (clients_.size() >= LocalBridge::kMaxClients) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const QUuid id = QUuid::createUuid();
        // The one bound on what a connection reads at a time: Qt buffers at most this much.
        socket->setReadBufferSize(LocalBridge::kReadSize);
        clients_.insert(id, Client{socket, {}, {}, Phase::reading, -1});
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { receive(id); });
        // The peer closing (or a reset) before its request was complete ends the exchange
        // silently. Qt reports a half-close as a close; a complete request is answered anyway.
        connect(socket, &QTcpSocket::disconnected, this, [this, id] { peerClosed(id); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, id](QAbstractSocket::SocketError) {
            const auto it = clients_.constFind(id);
            if (it != clients_.constEnd() && it->socket->state() != QAbstractSocket::ConnectedState)
                peerClosed(id);
        });
        // Every connection gets one deadline. cancel does nothing if the exchange has already
        // ended.
        QTimer::singleShot(deadline_, this, [this, id] { cancel(id); });
        // Bytes that were already buffered when the connection was accepted are read now, without
        // waiting for another readyRead.
        if (socket->bytesAvailable() > 0)
            receive(id);
    }
}

void BridgeWorker::receive(const QUuid& id)
{
    auto it = clients_.find(id);
    if (it == clients_.end() || it->phase != Phase::reading)
        return;
    Client& client = *it;
    while (client.socket->bytesAvailable() > 0) {
        client.buffer += client.socket->readAll();
        // The peak is raised with compare-and-swap. On failure, compare_exchange_weak reloads
        // peak, and the loop stops once the buffer is no larger than the stored value.
        qint64 peak = link_->peakRequestBytes.load();
        while (client.buffer.size() > peak && !link_->peakRequestBytes.compare_exchange_weak(peak, client.buffer.size())) {
        }
        std::optional<BridgeRequest> request;
        try {
            // The whole accumulated buffer is passed each time, and a request is returned only
            // once it is complete.
            request = client.parser.feed(client.buffer);
        } catch (const FormatError&) {
            client.phase = Phase::answering;
            client.buffer.clear();
            // A malformed request gets a 400 without CORS headers, since no origin has been
            // checked yet.
            respond(id, 400, errorBody("Invalid request"), std::nullopt);
            return;
        }
        if (request) {
            client.phase = Phase::handling;
            client.buffer.clear();
            // The second descriptor is taken before any handler runs. This lets the answer still
            // be sent after Qt closes its own descriptor on a half-close.
            client.held = ::fcntl(int(client.socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
            disconnect(client.socket, &QTcpSocket::readyRead, this, nullptr);
            handle(id, *request);
            return;
        }
    }
}

// The checks run in a fixed order. An Origin header that is not an accepted extension origin gets
// 403. A preflight (OPTIONS) is answered before authorization, since preflights carry no
// credentials. Then authorization, status, receipts and downloads are checked, and everything else
// gets 404. For example, GET /v1/downloads and a POST with text/plain both get 404.
void BridgeWorker::handle(const QUuid& id, const BridgeRequest& request)
{
    const std::optional<QString> origin = request.extensionOrigin();
    if (request.headers.contains(QStringLiteral("origin")) && !origin)
        return respond(id, 403, errorBody("Forbidden origin"), std::nullopt);

    const QString& method = request.method;
    const QString& path = request.path;
    const bool knownPath = path == QLatin1String("/v1/downloads") || path == QLatin1String("/v1/status")
        || LocalBridge::receiptID(path).has_value();
    if (method == QLatin1String("OPTIONS")) {
        if (origin && knownPath)
            return respond(id, 204, {}, origin);
        return respond(id, 403, errorBody("Forbidden"), std::nullopt);
    }

    if (!request.authorized(token_))
        return respond(id, 401, errorBody("Pairing required"), origin);

    if (method == QLatin1String("GET") && path == QLatin1String("/v1/status")) {
        return respond(id, 200,
                       QJsonObject{{QStringLiteral("name"), QStringLiteral("Morvane")},
                                   {QStringLiteral("version"), version_},
                                   {QStringLiteral("ready"), true},
                                   {QStringLiteral("capabilities"), QJsonArray{QStringLiteral("inlineDASH")}}},
                       origin);
    }

    if (method == QLatin1String("GET")) {
        if (const auto requestID = LocalBridge::receiptID(path)) {
            BridgeReply reply = makeReply(id, ReplyKind::receipt, origin);
            // Without a handler, the reply is destroyed unanswered and its state's destructor
            // answers, which gives 404.
            if (receipt_)
                receipt_(*requestID, std::move(reply));
            return;
        }
    }

    const QString contentType = request.headers.value(QStringLiteral("content-type")).toLower();
    if (method == QLatin1String("POST") && path == QLatin1String("/v1/downloads")
        && contentType.startsWith(QLatin1String("application/json"))) {
        DownloadSpec spec;
        try {
            spec = decodeBridgeDownload(request.body);
        } catch (const BridgeError&) {
            // The error keeps the origin, so the extension can read the 400.
            return respond(id, 400, errorBody("Invalid download"), origin);
        }
        BridgeReply reply = makeReply(id, ReplyKind::download, origin);
        // Without a handler, the unanswered reply ends in a 409 in the same way.
        if (enqueue_)
            enqueue_(spec, std::move(reply));
        return;
    }

    respond(id, 404, errorBody("Unknown endpoint"), origin);
}

// An empty job ID means a 409 for a download and a 404 for a receipt.
void BridgeWorker::answer(const QUuid& id, ReplyKind kind, const std::optional<QUuid>& jobID,
                          const std::optional<QString>& origin)
{
    const auto it = clients_.constFind(id);
    if (it == clients_.constEnd() || it->phase != Phase::handling)
        return;
    if (kind == ReplyKind::download) {
        if (jobID)
            respond(id, 202, acceptedBody(*jobID), origin);
        else
            respond(id, 409, errorBody("Choose a download folder in Morvane first"), origin);
    } else {
        if (jobID)
            respond(id, 200, acceptedBody(*jobID), origin);
        else
            respond(id, 404, errorBody("Receipt not found"), origin);
    }
}

// Switches the connection to answering. If Qt still has the connection, the answer is written
// through the socket and finishing waits until it is flushed. Otherwise the answer goes out on the
// held descriptor and the connection is closed at once.
void BridgeWorker::respond(const QUuid& id, int code, const QJsonObject& body, const std::optional<QString>& origin)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    it->phase = Phase::answering;
    QTcpSocket* socket = it->socket;
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // The client shut down its side after a complete request: the answer goes out on
        // the held descriptor. It is small and the connection has sent nothing yet, so it
        // fits the socket's buffer; whatever does not is dropped with the connection.
        const QByteArray bytes = answerBytes(code, body, origin);
        if (it->held >= 0) {
            qsizetype sent = 0;
            while (sent < bytes.size()) {
                // Interrupted sends are retried, and any other failure or a zero-byte send stops
                // the loop. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
                const ssize_t n = ::send(it->held, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                sent += n;
            }
            ::shutdown(it->held, SHUT_WR);
        }
        cancel(id);
        return;
    }
    // The held descriptor is not needed while the socket itself is connected.
    release(*it);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // Finishing waits until Qt has written every byte; the check after flush handles the case
    // where that happened at once.
    connect(socket, &QTcpSocket::bytesWritten, this, [this, id, socket] {
        if (socket->bytesToWrite() == 0)
            finishSending(id);
    });
    socket->write(answerBytes(code, body, origin));
    socket->flush();
    if (socket->bytesToWrite() == 0)
        finishSending(id);
}

// Removes the client before lingering, so later timers and replies for this ID find nothing.
void BridgeWorker::finishSending(const QUuid& id)
{
    const auto it = clients_.constFind(id);
    if (it == clients_.constEnd())
        return;
    QTcpSocket* socket = it->socket;
    clients_.erase(it);
    linger(socket);
}

// Closing a socket that still has unread input makes the kernel send a reset, which can
// destroy an answer the client has not read yet (an early 400 while it is still sending).
// So the sending side is shut down first, and input is read and dropped until the client
// closes, for a bounded time.
void BridgeWorker::linger(QTcpSocket* socket)
{
    disconnect(socket, nullptr, this, nullptr);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
    connect(socket, &QTcpSocket::disconnected, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    // The socket is the timer's context, so the timer is dropped if the socket is deleted first.
    QTimer::singleShot(LocalBridge::kLinger, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->skip(socket->bytesAvailable());
}

// Resetting the field to -1 makes a second release harmless.
void BridgeWorker::release(Client& client)
{
    if (client.held >= 0) {
        ::close(client.held);
        client.held = -1;
    }
}

void BridgeWorker::peerClosed(const QUuid& id)
{
    const auto it = clients_.constFind(id);
    if (it == clients_.constEnd())
        return;
    if (it->phase == Phase::handling && it->held >= 0)
        return; // answered on the held descriptor, or closed by the deadline
    cancel(id);
}

// Every connection's deadline timer ends here. If the exchange has already ended, the call returns
// without doing anything.
void BridgeWorker::cancel(const QUuid& id)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    release(*it);
    QTcpSocket* socket = it->socket;
    clients_.erase(it);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

QString BridgeStartError::description() const
{
    return QStringLiteral("无法启动浏览器连接的工作线程。");
}

QString LocalBridge::readyText()
{
    return QStringLiteral("浏览器连接已就绪");
}

QString LocalBridge::unavailableText()
{
    return QStringLiteral("浏览器连接不可用，请检查其他 Morvane 实例或端口占用");
}

LocalBridge::LocalBridge(QString token, EnqueueHandler enqueue, StatusHandler status, ReceiptHandler receipt,
                         quint16 port, std::chrono::milliseconds deadline, QObject* parent)
    : QObject(parent), m_link(std::make_shared<BridgeLink>()), m_deadline(deadline), m_port(port)
{
    // An empty application version is reported in status answers as "development".
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral("development");
    m_queue = new QThread(this);
    m_queue->setObjectName(QStringLiteral("com.morvane.bridge"));
    m_worker = new BridgeWorker(m_link, std::move(token), std::move(enqueue), std::move(status), std::move(receipt),
                                port, deadline, std::move(version));
    m_worker->moveToThread(m_queue);
    // Once started, the worker is deleted by its own thread's finish.
    connect(m_queue, &QThread::finished, m_worker, &QObject::deleteLater);
    // The link points to the worker from construction on, so replies can reach it as soon as the
    // thread starts.
    m_link->worker = m_worker;
}

LocalBridge::~LocalBridge()
{
    stop();
    // A worker whose thread never ran would not be deleted by the finish signal, so it is deleted
    // here.
    if (!m_started)
        delete m_worker;
}

void LocalBridge::start()
{
    Q_ASSERT(!m_started && !m_stopped);
    m_queue->start();
    // A thread that fails to run raises BridgeStartError, and the bridge stays unstarted.
    if (!m_queue->isRunning())
        throw BridgeStartError();
    m_started = true;
    // Listening is posted, so it runs on the bridge's thread, which owns the server and its
    // sockets.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->listen(); }, Qt::QueuedConnection);
}

void LocalBridge::stop()
{
    // A second call does nothing.
    if (m_stopped)
        return;
    m_stopped = true;
    if (!m_started) {
        m_worker->stop();
        return;
    }
    // Waiting on the bridge's own thread would never return, because the blocking call must run
    // there.
    Q_ASSERT(QThread::currentThread() != m_queue);
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->stop(); }, Qt::BlockingQueuedConnection);
    m_queue->quit();
    m_queue->wait();
}

quint16 LocalBridge::port() const
{
    const quint16 bound = m_link->boundPort;
    // When the configured port is 0, the port the system chose is reported once listening
    // succeeds.
    return bound ? bound : m_port;
}

qint64 LocalBridge::peakRequestBytes() const
{
    return m_link->peakRequestBytes;
}

std::optional<QUuid> LocalBridge::receiptID(const QString& path)
{
    static const QLatin1String prefix("/v1/requests/");
    // Only the prefix followed by exactly 36 characters, the length of a UUID in hyphenated text,
    // is parsed. Anything else is not a receipt path.
    if (!path.startsWith(prefix) || path.size() - prefix.size() != 36)
        return std::nullopt;
    return json::parseUuid(path.mid(prefix.size()));
}
