#pragma once
// The one exception type of the data-access layer.

#include <QString>
#include <QStringList>
#include <stdexcept>
#include <utility>
#include <vector>

// Why an operation of db/ failed, in the program's own terms: callers and
// tests decide by this, never by the engine's code or by message text.
enum class DbCause {
    Unspecified,        // no finer cause is known
    WrongPassword,      // the key reads no page (an empty one included)
    NotADatabase,       // noise, text, an empty file
    ForeignFormat,      // another program's database
    NotEncrypted,       // a plain file opened with a password
    NoEncryption,       // this engine cannot encrypt
    KeyRefused,         // the engine would not take the key
    Locked,             // another process holds the file
    ReadOnly,           // the file or its folder cannot be written
    AccessDenied,       // the system refused access
    DiskFull,
    NotFound,           // a file, folder, table, column or field is missing
    NotAFile,           // a folder or a device where a file should be
    AlreadyExists,      // a file, table or index of that name is there
    Duplicate,          // a value that must be unique is taken
    Required,           // a value that must be given is missing
    InvalidValue,       // a value of the wrong type, range, length or characters
    Moved,              // the row changed or went since it was read
    NotStored,          // the table's own rules (a trigger) let the write change no row
    RuleRefused,        // a rule of the file (a foreign key) refused the write or deletion
    FileMoved,          // the open file was moved, replaced or deleted at its path
    Corrupt,            // the file is damaged
    IoError,            // reading or writing the file failed
    OutOfMemory,
    Syntax,             // a statement the dialect or the engine refuses
    Unsafe,             // the file's schema calls a function with side effects
    ForeignCompanion,   // a crash journal or WAL beside the file that is not its own
    CrashRecord,        // a crash record only the window's own open may play
    BadConnectionString,
    WrongState,         // the operation does not fit the object's state
    Unreachable,        // the server could not be reached or refused the connection
    ConnectionLost,     // the connection to the server broke
    NoAnswer,           // the server did not answer in time or the wait was given up; the connection is gone
    Certificate,        // the server's certificate could not be checked or was wrong
    NoTls,              // TLS is required and the server offers none
    WrongServerStringPassword,  // the server refused the password= of the server's own connection string
};

// The cause's name as the code spells it ("WrongPassword"), for test output.
const char* CauseName(DbCause cause);

// Raised by every failing operation of db/. It holds what the program tried
// (Action(), Japanese, e.g. "データベース「x」を開けません"), why it failed
// (Cause() and a Japanese Reason()), and, when the engine reported it, the
// engine's own text and result code. None of them contains a password.
class EDatabaseError : public std::runtime_error {
public:
    EDatabaseError(const QString& action, DbCause cause, const QString& reason, const QString& engineText = {},
                   int code = 0);
    // A failure with no finer structure: the whole text is the action.
    explicit EDatabaseError(const QString& message, int code = 0);

    // What a user reads: "<action>: <reason>", or either alone.
    const QString& Message() const { return m_message; }
    const QString& Action() const { return m_action; }
    DbCause Cause() const { return m_cause; }
    const QString& Reason() const { return m_reason; }
    const QString& EngineText() const { return m_engineText; }
    int Code() const { return m_code; }  // the engine's result code, or 0

    // The same failure with what the user can do about it after the reason
    // ("<reason>。<next>", or `next` alone when there is no reason).
    EDatabaseError WithNextStep(const QString& next) const;

    // Column names, each with the title the user knows its field by.
    using Titles = std::vector<std::pair<QString, QString>>;
    // The same failure with every field its reason names (as FieldText
    // wrote it) by a column of `titles`, in any letter case, named by that
    // title instead; fields not in `titles` keep their names.
    EDatabaseError NamingFields(const Titles& titles) const;

private:
    QString m_action;
    DbCause m_cause;
    QString m_reason;
    QString m_engineText;
    int m_code;
    QString m_message;
};

namespace jetdb {
// How a message names a field, or the fields of one key: 「フィールド「x」」.
// The data layer names them by their columns' names; whoever knows the
// titles shown puts them in with EDatabaseError::NamingFields.
QString FieldText(const QStringList& fields);
inline QString FieldText(const QString& field) { return FieldText(QStringList{field}); }
}  // namespace jetdb

// Raised when a COM-style class cannot be made (the engine cannot encrypt):
// its message is "<reason>, ClassID: {clsid}".
class EOleSysError : public EDatabaseError {
public:
    EOleSysError(const QString& reason, const QString& classId);
};
