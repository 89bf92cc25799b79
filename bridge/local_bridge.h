#pragma once

#include "engine/values/download_spec.h"
#include "engine/values/errors.h"

#include <QObject>
#include <QString>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class BridgeWorker;
struct BridgeLink;
struct BridgeReplyState;

// The answer to one hand-over or receipt query that the bridge passed to a handler.
// Callable once from any thread (later calls do nothing); the answer travels back to the
// bridge's thread and goes nowhere when the connection has meanwhile been closed. A reply
// dropped without being called answers "none" (409 for a download, 404 for a receipt),
// so a client never waits for an answer that was lost on the way.
class BridgeReply {
public:
    void operator()(std::optional<QUuid> jobID) const;

private:
    friend class BridgeWorker;
    explicit BridgeReply(std::shared_ptr<BridgeReplyState> state) : state_(std::move(state)) {}
    std::shared_ptr<BridgeReplyState> state_;
};

// start() could not bring up the bridge's thread.
class BridgeStartError : public tolvern::Error {
public:
    QString description() const override;
};

// The loopback HTTP/1.1 service the browser extension talks to: one request and one answer
// per connection on 127.0.0.1. Everything network-side runs on the bridge's own thread;
// that thread never waits for the main thread. Owned and driven by the main thread only.
class LocalBridge : public QObject {
    Q_OBJECT
public:
    // Called on the bridge's thread; must not block. They answer through the reply.
    using EnqueueHandler = std::function<void(const tolvern::DownloadSpec& spec, BridgeReply reply)>;
    using ReceiptHandler = std::function<void(const QUuid& requestID, BridgeReply reply)>;
    using StatusHandler = std::function<void(const QString& text)>;

    static constexpr quint16 kDefaultPort = 17864;
    static constexpr int kMaxClients = 16;
    static constexpr qint64 kReadSize = 16384;
    static constexpr std::chrono::milliseconds kDefaultDeadline{10000};
    // How long a closed answer waits for the client's end of stream before the socket goes.
    static constexpr std::chrono::milliseconds kLinger{1000};

    static QString readyText();
    static QString unavailableText();

    // Port 0 binds any free port (tests); port() tells which once ready.
    LocalBridge(QString token, EnqueueHandler enqueue, StatusHandler status, ReceiptHandler receipt,
                quint16 port = kDefaultPort, std::chrono::milliseconds deadline = kDefaultDeadline,
                QObject* parent = nullptr);
    // Stops the bridge and joins its thread.
    ~LocalBridge() override;

    // Starts listening without waiting: readiness or failure arrives through `status`.
    // Throws BridgeStartError when the thread cannot start.
    void start();
    // Closes the listener and every connection; returns once done. Never call it from a
    // handler.
    void stop();

    // The bound port once the listener is ready, the requested one before.
    quint16 port() const;
    std::chrono::milliseconds deadline() const { return m_deadline; }
    // The largest request buffer any connection has held so far.
    qint64 peakRequestBytes() const;

    // The request id of "/v1/requests/<uuid>" (either letter case, no braces, nothing after).
    static std::optional<QUuid> receiptID(const QString& path);

private:
    std::shared_ptr<BridgeLink> m_link;
    QThread* m_queue = nullptr;
    BridgeWorker* m_worker = nullptr;
    std::chrono::milliseconds m_deadline;
    quint16 m_port;
    bool m_started = false;
    bool m_stopped = false;
};
