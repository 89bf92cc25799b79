#pragma once

#include "engine/values/json_codec.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>
#include <optional>

// A raw HTTP client for the bridge tests: connects on 127.0.0.1, sends bytes, gathers
// everything the server sends until it closes. Runs on the test's event loop.
class RawClient {
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, [this] {
            if (socket.state() == QAbstractSocket::UnconnectedState)
                closed = true;
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] {
            if (socket.isOpen())
                received += socket.readAll();
            closed = true;
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool waitConnected(int ms = 5000)
    {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, ms);
    }

    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    bool waitClosed(int ms = 10000)
    {
        return QTest::qWaitFor([this] { return closed; }, ms);
    }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
};

// Sends one request and gives back the whole answer ("" when the server closed silently).
inline QByteArray exchange(quint16 port, const QByteArray& request, int ms = 10000)
{
    RawClient client(port);
    if (!client.waitConnected())
        return "<no connection>";
    client.send(request);
    if (!client.waitClosed(ms))
        return "<no close>" + client.received;
    return client.received;
}

// A browser hand-over (POST /v1/downloads) with the pairing code `code`.
inline QByteArray handOver(const QString& code, const QUuid& requestID, const QString& url,
                           const QString& kind = QStringLiteral("file"),
                           const std::optional<QString>& inlineManifest = std::nullopt)
{
    QJsonObject object{{"url", url}, {"title", "Film"}, {"kind", kind}, {"requestID", tolvern::json::uuidText(requestID)}};
    if (inlineManifest)
        object.insert(QStringLiteral("inlineManifest"), *inlineManifest);
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return "POST /v1/downloads HTTP/1.1\r\nAuthorization: Bearer " + code.toLatin1()
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
        + body;
}

// The job id of a 200 or 202 answer.
inline std::optional<QUuid> acceptedID(const QByteArray& answer)
{
    const qsizetype bodyStart = answer.indexOf("\r\n\r\n");
    if (bodyStart < 0)
        return std::nullopt;
    const QJsonObject body = QJsonDocument::fromJson(answer.mid(bodyStart + 4)).object();
    if (!body.value(QStringLiteral("accepted")).toBool())
        return std::nullopt;
    return tolvern::json::parseUuid(body.value(QStringLiteral("id")).toString());
}
