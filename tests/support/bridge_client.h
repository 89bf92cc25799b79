#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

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
