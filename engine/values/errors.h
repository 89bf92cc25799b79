#pragma once

#include <QString>
#include <exception>
#include <string>

namespace tolvern {

// Base of every error this system throws: what the user sees is description().
class Error : public std::exception {
public:
    virtual QString description() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatCache_;
};

class DownloadError : public Error {
public:
    enum class Kind { message, requestConflict, sourceMismatch };

    static DownloadError message(const QString& text) { return DownloadError(Kind::message, text); }
    static DownloadError requestConflict() { return DownloadError(Kind::requestConflict, {}); }
    // `detail`, when given, says what did not match in place of the general text.
    static DownloadError sourceMismatch(QString detail = {})
    {
        return DownloadError(Kind::sourceMismatch, std::move(detail));
    }

    Kind kind() const { return kind_; }
    QString text() const { return text_; }
    QString description() const override;

private:
    DownloadError(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    QString text_;
};

class DownloadManagementError : public Error {
public:
    enum class Kind { invalidPreferences };
    static DownloadManagementError invalidPreferences() { return DownloadManagementError(); }
    Kind kind() const { return Kind::invalidPreferences; }
    QString description() const override;
};

class BridgeError : public Error {
public:
    enum class Kind { invalidDownload };
    static BridgeError invalidDownload() { return BridgeError(); }
    Kind kind() const { return Kind::invalidDownload; }
    QString description() const override;
};

// The transfer was cancelled through its stop token.
class CancelledError : public Error {
public:
    QString description() const override;
};

// A failed system call; code() is the errno value it left.
class PosixError : public Error {
public:
    PosixError(int code, QString operation, QString path = {});
    int code() const { return code_; }
    QString operation() const { return operation_; }
    QString path() const { return path_; }
    QString description() const override;

private:
    int code_;
    QString operation_;
    QString path_;
};

// A transport failure below HTTP (DNS, connect, reset, timeout, TLS...).
// `connectivity` marks failures that mean the network is unusable.
class TransportError : public Error {
public:
    TransportError(QString detail, bool connectivity) : detail_(std::move(detail)), connectivity_(connectivity) {}
    bool connectivity() const { return connectivity_; }
    QString detail() const { return detail_; }
    QString description() const override;

private:
    QString detail_;
    bool connectivity_;
};

// The server answered with an HTTP status that ends the transfer.
class HttpStatusError : public Error {
public:
    explicit HttpStatusError(int status) : status_(status) {}
    int status() const { return status_; }
    QString description() const override;

private:
    int status_;
};

// A record or message that does not have the expected form.
class FormatError : public Error {
public:
    explicit FormatError(QString detail) : detail_(std::move(detail)) {}
    QString description() const override { return detail_; }

private:
    QString detail_;
};

// Our own wording of a system error (errno value); the system's text for uncommon ones.
QString systemErrorText(int code);

// The user-visible text of any exception (std or ours).
QString describe(const std::exception& e);
QString describe(std::exception_ptr e);

} // namespace tolvern
