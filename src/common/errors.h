#pragma once
// The failure types of the client. Each is a std::exception whose what() is exactly
// the user-facing text (UTF-8); message() gives the same text as a QString.
// Operations raise them; the controller turns them into user-facing fields.

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>

namespace velmor {

class VelmorError : public std::runtime_error {
public:
    explicit VelmorError(const QString& message);
    explicit VelmorError(const std::string& message) : std::runtime_error(message) {}
    explicit VelmorError(const char* message) : std::runtime_error(message) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// An operation called in a state that does not allow it ("The vault is locked.").
class StateError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// Text or bytes that do not have the expected form (Base64, PEM, JSON syntax).
class FormatError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// A value of the wrong JSON type, or a required key missing, in data read from
// outside (a record, a server response).
class TypeError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// An argument a caller should never have passed (a key of the wrong length).
class ArgumentError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// Opening sealed data failed: wrong key, altered bytes or other associated data.
class AuthenticationError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// A failure of a sync-service or update-service call: a sentence to show and the
// HTTP status, when there was a response.
class ApiException : public VelmorError {
public:
    ApiException(const QString& message, std::optional<int> statusCode)
        : VelmorError(message), _statusCode(statusCode) {}
    std::optional<int> statusCode() const { return _statusCode; }

private:
    std::optional<int> _statusCode;
};

// The text of any exception, for "<prefix>: " + cause messages.
QString errorText(const std::exception& e);

} // namespace velmor
