#pragma once

// Strict helpers for the hand-written JSON codecs: a wrong type anywhere fails the whole
// record with a FormatError naming the key; null reads as absent for optional keys.

#include "engine/values/date.h"
#include "engine/values/errors.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <optional>

namespace tolvern::json {

// Upper-case 36-character text without braces.
QString uuidText(const QUuid& id);
// Accepts either case, refuses braces and any other form.
std::optional<QUuid> parseUuid(const QString& text);
QUuid newUuid();

QJsonObject parseObject(const QByteArray& bytes);
QJsonValue parseValue(const QByteArray& bytes);
QByteArray compact(const QJsonObject& o);
QByteArray compact(const QJsonArray& a);

class Reader {
public:
    explicit Reader(const QJsonObject& o, QString context = {}) : o_(o), context_(std::move(context)) {}

    bool has(const QString& key) const;

    QString string(const QString& key) const;
    std::optional<QString> optString(const QString& key) const;
    qint64 int64(const QString& key) const;
    std::optional<qint64> optInt64(const QString& key) const;
    std::optional<int> optInt(const QString& key) const;
    double number(const QString& key) const;
    bool boolean(const QString& key) const;
    std::optional<bool> optBool(const QString& key) const;
    QUuid uuid(const QString& key) const;
    std::optional<QUuid> optUuid(const QString& key) const;
    std::optional<QUrl> optUrl(const QString& key) const;
    std::optional<Date> optDate(const QString& key) const;
    std::optional<QMap<QString, QString>> optStringMap(const QString& key) const;
    QJsonObject object(const QString& key) const;
    QJsonArray array(const QString& key) const;
    std::optional<QJsonArray> optArray(const QString& key) const;
    std::optional<QByteArray> optBase64(const QString& key) const;

    [[noreturn]] void fail(const QString& key, const char* what) const;

private:
    QJsonValue required(const QString& key) const;
    std::optional<QJsonValue> optional(const QString& key) const;

    QJsonObject o_;
    QString context_;
};

// Value conversions shared by readers of arrays.
qint64 toInt64(const QJsonValue& v, bool* ok);
QString toStringStrict(const QJsonValue& v, bool* ok);
QUrl toUrlStrict(const QString& text, bool* ok);
std::optional<QByteArray> fromBase64Strict(const QString& text);

QJsonObject stringMap(const QMap<QString, QString>& m);
QString urlText(const QUrl& url);

} // namespace tolvern::json
