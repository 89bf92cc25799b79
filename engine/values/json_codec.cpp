/*
 * Converts between JSON and this system's value types: UUIDs as upper-case text without braces,
 * compact serialization, and strict helpers that report success through an ok flag rather than
 * coercing. Reader wraps one object under a context name and answers typed lookups. Every failure
 * goes through fail(), which throws FormatError naming "context.key" and what was wrong. Required
 * getters treat an absent key and a JSON null alike as missing, and the opt getters return nullopt
 * for both, so null never reaches a type check. The UUID, link and Base64 getters build on
 * optString or string, so a value of the wrong type fails as "not text" before any further
 * parsing.
 */
#include "engine/values/json_codec.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <cmath>
#include <limits>

namespace tolvern::json {

QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parseUuid(const QString& text)
{
    // Anchored on the whole text: "$" alone would also accept a trailing line break.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
    // Only the 8-4-4-4-12 hex form passes, in either letter case; braces and other prefixes are
    // refused.
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

QUuid newUuid()
{
    return QUuid::createUuid();
}

QJsonValue parseValue(const QByteArray& bytes)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // The message carries the byte offset that QJsonParseError reports, so the user can find where
    // the text went wrong.
    if (err.error != QJsonParseError::NoError)
        throw FormatError(QStringLiteral("JSON 格式错误（第 %1 字节）：%2").arg(err.offset).arg(err.errorString()));
    if (doc.isArray())
        return doc.array();
    return doc.object();
}

QJsonObject parseObject(const QByteArray& bytes)
{
    const QJsonValue v = parseValue(bytes);
    if (!v.isObject())
        throw FormatError(QStringLiteral("JSON 内容不是对象。"));
    return v.toObject();
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

qint64 toInt64(const QJsonValue& v, bool* ok)
{
    *ok = false;
    if (!v.isDouble())
        return 0;
    // toInteger() answers its default for anything that is not an exact integer.
    const qint64 a = v.toInteger(0);
    // Example: 3.0 yields 3 under both defaults and is accepted. For 3.5, or a number beyond the
    // qint64 range, the two defaults come back as 0 and 1, which differ, so ok stays false.
    const qint64 b = v.toInteger(1);
    if (a != b)
        return 0;
    *ok = true;
    return a;
}

QString toStringStrict(const QJsonValue& v, bool* ok)
{
    *ok = v.isString();
    // ok reports only the type. For a value that is not a string, the text returned is empty.
    return v.toString();
}

QUrl toUrlStrict(const QString& text, bool* ok)
{
    const QUrl url(text, QUrl::StrictMode);
    *ok = !text.isEmpty() && url.isValid();
    return url;
}

std::optional<QByteArray> fromBase64Strict(const QString& text)
{
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 turns characters outside Latin-1 into '?', which then fails decoding. The length
    // check refuses any text whose length is not a multiple of 4, such as "QQ" without its "=="
    // padding.
    if (!result || text.size() % 4 != 0)
        return std::nullopt;
    return *result;
}

QJsonObject stringMap(const QMap<QString, QString>& m)
{
    QJsonObject o;
    for (auto it = m.begin(); it != m.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

QString urlText(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

void Reader::fail(const QString& key, const char* what) const
{
    // Example: context "download" and key "url" give "记录字段 download.url 缺失。"; an empty context
    // leaves just the key.
    const QString where = context_.isEmpty() ? key : context_ + QLatin1Char('.') + key;
    throw FormatError(QStringLiteral("记录字段 %1 %2。").arg(where, QString::fromUtf8(what)));
}

bool Reader::has(const QString& key) const
{
    // A key holding null counts as absent, the same rule required() and optional() apply.
    return o_.contains(key) && !o_.value(key).isNull();
}

QJsonValue Reader::required(const QString& key) const
{
    if (!o_.contains(key) || o_.value(key).isNull())
        fail(key, "缺失");
    // fail() always throws, so this return is reached only for a present, non-null value.
    return o_.value(key);
}

std::optional<QJsonValue> Reader::optional(const QString& key) const
{
    if (!o_.contains(key) || o_.value(key).isNull())
        return std::nullopt;
    return o_.value(key);
}

QString Reader::string(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isString())
        fail(key, "不是文本");
    return v.toString();
}

std::optional<QString> Reader::optString(const QString& key) const
{
    auto v = optional(key);
    if (!v)
        return std::nullopt;
    if (!v->isString())
        fail(key, "不是文本");
    return v->toString();
}

qint64 Reader::int64(const QString& key) const
{
    bool ok = false;
    // required() has already thrown for a missing or null key. toInt64 then refuses fractions and
    // strings such as "5".
    const qint64 n = toInt64(required(key), &ok);
    if (!ok)
        fail(key, "不是整数");
    return n;
}

std::optional<qint64> Reader::optInt64(const QString& key) const
{
    auto v = optional(key);
    if (!v)
        return std::nullopt;
    bool ok = false;
    const qint64 n = toInt64(*v, &ok);
    if (!ok)
        fail(key, "不是整数");
    return n;
}

std::optional<int> Reader::optInt(const QString& key) const
{
    auto n = optInt64(key);
    if (!n)
        return std::nullopt;
    // The range is checked on the 64-bit value, so 3000000000 fails instead of wrapping to a
    // negative int.
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        fail(key, "超出范围");
    return int(*n);
}

double Reader::number(const QString& key) const
{
    const QJsonValue v = required(key);
    // QJsonValue has one numeric type, so whole numbers pass this check as well.
    if (!v.isDouble())
        fail(key, "不是数字");
    return v.toDouble();
}

bool Reader::boolean(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isBool())
        fail(key, "不是布尔值");
    return v.toBool();
}

std::optional<bool> Reader::optBool(const QString& key) const
{
    auto v = optional(key);
    if (!v)
        return std::nullopt;
    if (!v->isBool())
        fail(key, "不是布尔值");
    return v->toBool();
}

QUuid Reader::uuid(const QString& key) const
{
    const QString text = string(key);
    // A value that is text but not in UUID form fails here. A value that is not text has already
    // failed inside string().
    auto id = parseUuid(text);
    if (!id)
        fail(key, "不是有效的 UUID");
    return *id;
}

std::optional<QUuid> Reader::optUuid(const QString& key) const
{
    auto text = optString(key);
    if (!text)
        return std::nullopt;
    auto id = parseUuid(*text);
    if (!id)
        fail(key, "不是有效的 UUID");
    return id;
}

std::optional<QUrl> Reader::optUrl(const QString& key) const
{
    auto text = optString(key);
    if (!text)
        return std::nullopt;
    bool ok = false;
    // Strict parsing, but a relative link such as "a/b" is still accepted.
    QUrl url = toUrlStrict(*text, &ok);
    if (!ok)
        fail(key, "不是有效的链接");
    return url;
}

std::optional<Date> Reader::optDate(const QString& key) const
{
    auto v = optional(key);
    if (!v)
        return std::nullopt;
    if (!v->isDouble() || !std::isfinite(v->toDouble()))
        fail(key, "不是有效的日期");
    // The number is stored directly as Date::seconds, so records hold seconds since 2001, not Unix
    // time.
    return Date{v->toDouble()};
}

std::optional<QMap<QString, QString>> Reader::optStringMap(const QString& key) const
{
    auto v = optional(key);
    if (!v)
        return std::nullopt;
    if (!v->isObject())
        fail(key, "不是对象");
    QMap<QString, QString> map;
    const QJsonObject o = v->toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // The first value that is not text fails the whole field, so no partial map is ever
        // returned. Keys come from one JSON object, so none repeat.
        if (!it.value().isString())
            fail(key, "含有非文本的值");
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QJsonObject Reader::object(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isObject())
        fail(key, "不是对象");
    return v.toObject();
}

QJsonArray Reader::array(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isArray())
        fail(key, "不是数组");
    return v.toArray();
}

std::optional<QJsonArray> Reader::optArray(const QString& key) const
{
    auto v = optional(key);
    if (!v)
        return std::nullopt;
    if (!v->isArray())
        fail(key, "不是数组");
    return v->toArray();
}

std::optional<QByteArray> Reader::optBase64(const QString& key) const
{
    auto text = optString(key);
    if (!text)
        return std::nullopt;
    // Padding and the alphabet are checked strictly, so text that a lenient decoder would accept
    // is refused here.
    auto bytes = fromBase64Strict(*text);
    if (!bytes)
        fail(key, "不是有效的 Base64");
    return bytes;
}

} // namespace tolvern::json
