#pragma once

// The properties every input to the bridge's request parser and download decoder must
// keep, whatever its bytes. Shared by the libFuzzer target and the corpus replay test.
// (Kept free of std::views and <expected>: clang 14 with libstdc++ 12 cannot build them.)

#include "engine/values/bridge_request.h"
#include "engine/values/errors.h"

#include <QByteArray>
#include <algorithm>
#include <optional>

namespace bridge_fuzz {

// Empty when the input keeps every property, else what went wrong.
inline const char* violation(const QByteArray& bytes)
{
    using namespace tolvern;

    std::optional<BridgeRequest> whole;
    bool refused = false;
    try {
        whole = BridgeRequest::parse(bytes);
    } catch (const FormatError&) {
        refused = true;
    }

    if (whole) {
        const auto length = whole->headers.constFind(QStringLiteral("content-length"));
        const qsizetype expected = length == whole->headers.constEnd() ? 0 : length->toLongLong();
        if (whole->body.size() != expected)
            return "body is not content-length bytes";
        if (whole->body.size() > BridgeRequest::kMaxBodyBytes)
            return "body over the limit";
        if (whole->headers.size() > BridgeRequest::kMaxHeaders)
            return "too many headers";
        if (!whole->path.startsWith(QLatin1Char('/')))
            return "target without a leading slash";
        for (auto it = whole->headers.constBegin(); it != whole->headers.constEnd(); ++it) {
            if (it.key() != it.key().toLower())
                return "header name not lower-case";
            if (it.value().contains(QLatin1Char('\r')) || it.value().contains(QLatin1Char('\n'))
                || it.key().contains(QLatin1Char(':')))
                return "CR, LF or colon kept in a header";
        }
        if (whole->headers.contains(QStringLiteral("transfer-encoding")))
            return "transfer-encoding accepted";
        if (const auto origin = whole->extensionOrigin()) {
            if (*origin != whole->headers.value(QStringLiteral("origin")))
                return "origin not verbatim";
        }
        if (whole->authorized(QString()))
            return "empty code matched";
        try {
            decodeBridgeDownload(whole->body);
        } catch (const BridgeError&) {
        }
    }

    // Growing the buffer in pieces gives the same outcome as parsing it whole: no prefix
    // of a request reads as another request, and no error depends on how bytes arrive.
    const qsizetype step = 1 + bytes.size() % 7;
    BridgeRequestParser parser;
    std::optional<BridgeRequest> grown;
    bool grownRefused = false;
    qsizetype end = 0;
    while (true) {
        end = std::min(end + step, bytes.size());
        try {
            grown = parser.feed(bytes.left(end));
        } catch (const FormatError&) {
            grownRefused = true;
        }
        if (grown || grownRefused || end == bytes.size())
            break;
    }
    if (grownRefused != refused || grown.has_value() != whole.has_value())
        return "piecewise and whole parsing disagree";
    if (whole
        && (grown->method != whole->method || grown->path != whole->path || grown->headers != whole->headers
            || grown->body != whole->body))
        return "piecewise and whole parsing give different requests";

    try {
        decodeBridgeDownload(bytes);
    } catch (const BridgeError&) {
    }
    return nullptr;
}

} // namespace bridge_fuzz
