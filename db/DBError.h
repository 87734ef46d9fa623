#pragma once
// The one exception type of the data-access layer.

#include <QString>
#include <stdexcept>

// Raised by every failing operation of db/. Message() is Japanese, says what
// failed and, where it helps, why; it never contains a password. Code() is the
// engine's result code, or 0 for a failure the layer itself detected.
class EDatabaseError : public std::runtime_error {
public:
    EDatabaseError(const QString& message, int code = 0);

    const QString& Message() const { return m_message; }
    int Code() const { return m_code; }

private:
    QString m_message;
    int m_code;
};

// Raised when a COM-style class cannot be made: its message is
// "<reason>, ClassID: {clsid}".
class EOleSysError : public EDatabaseError {
public:
    EOleSysError(const QString& reason, const QString& classId);
};
