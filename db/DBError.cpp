#include "db/DBError.h"

#include <QRegularExpression>

namespace {

// The one place the text a user reads is put together.
QString Compose(const QString& action, const QString& reason)
{
    if (action.isEmpty()) return reason;
    if (reason.isEmpty()) return action;
    return action + QStringLiteral(": ") + reason;
}

}  // namespace

const char* CauseName(DbCause cause)
{
    switch (cause) {
    case DbCause::Unspecified: return "Unspecified";
    case DbCause::WrongPassword: return "WrongPassword";
    case DbCause::NotADatabase: return "NotADatabase";
    case DbCause::ForeignFormat: return "ForeignFormat";
    case DbCause::NotEncrypted: return "NotEncrypted";
    case DbCause::NoEncryption: return "NoEncryption";
    case DbCause::KeyRefused: return "KeyRefused";
    case DbCause::Locked: return "Locked";
    case DbCause::ReadOnly: return "ReadOnly";
    case DbCause::AccessDenied: return "AccessDenied";
    case DbCause::DiskFull: return "DiskFull";
    case DbCause::NotFound: return "NotFound";
    case DbCause::NotAFile: return "NotAFile";
    case DbCause::AlreadyExists: return "AlreadyExists";
    case DbCause::Duplicate: return "Duplicate";
    case DbCause::Required: return "Required";
    case DbCause::InvalidValue: return "InvalidValue";
    case DbCause::Moved: return "Moved";
    case DbCause::NotStored: return "NotStored";
    case DbCause::RuleRefused: return "RuleRefused";
    case DbCause::FileMoved: return "FileMoved";
    case DbCause::Corrupt: return "Corrupt";
    case DbCause::IoError: return "IoError";
    case DbCause::OutOfMemory: return "OutOfMemory";
    case DbCause::Syntax: return "Syntax";
    case DbCause::Unsafe: return "Unsafe";
    case DbCause::ForeignCompanion: return "ForeignCompanion";
    case DbCause::CrashRecord: return "CrashRecord";
    case DbCause::BadConnectionString: return "BadConnectionString";
    case DbCause::WrongState: return "WrongState";
    case DbCause::Unreachable: return "Unreachable";
    case DbCause::ConnectionLost: return "ConnectionLost";
    case DbCause::Certificate: return "Certificate";
    case DbCause::NoTls: return "NoTls";
    case DbCause::WrongServerStringPassword: return "WrongServerStringPassword";
    case DbCause::NoAnswer: return "NoAnswer";
    }
    return "?";
}

EDatabaseError::EDatabaseError(const QString& action, DbCause cause, const QString& reason, const QString& engineText,
                               int code)
    : std::runtime_error(Compose(action, reason).toStdString()),
      m_action(action),
      m_cause(cause),
      m_reason(reason),
      m_engineText(engineText),
      m_code(code),
      m_message(Compose(action, reason))
{
}

EDatabaseError::EDatabaseError(const QString& message, int code)
    : EDatabaseError(message, DbCause::Unspecified, QString(), QString(), code)
{
}

EDatabaseError EDatabaseError::WithNextStep(const QString& next) const
{
    return EDatabaseError(m_action, m_cause, m_reason.isEmpty() ? next : m_reason + QStringLiteral("。") + next, m_engineText,
                          m_code);
}

QString jetdb::FieldText(const QStringList& fields)
{
    return QStringLiteral("フィールド「%1」").arg(fields.join(QStringLiteral("」「")));
}

EDatabaseError EDatabaseError::NamingFields(const Titles& titles) const
{
    static const QRegularExpression named(QStringLiteral("フィールド((?:「[^「」]*」)+)"));
    static const QRegularExpression each(QStringLiteral("「([^「」]*)」"));
    QString reason;
    qsizetype done = 0;
    for (const QRegularExpressionMatch& m : named.globalMatch(m_reason)) {
        QStringList fields;
        for (const QRegularExpressionMatch& f : each.globalMatch(m.captured(1))) {
            QString field = f.captured(1);
            for (const auto& [name, title] : titles)
                if (!title.isEmpty() && name.compare(field, Qt::CaseInsensitive) == 0) field = title;
            fields << field;
        }
        reason += m_reason.mid(done, m.capturedStart() - done) + jetdb::FieldText(fields);
        done = m.capturedEnd();
    }
    if (done == 0) return *this;
    reason += m_reason.mid(done);
    return EDatabaseError(m_action, m_cause, reason, m_engineText, m_code);
}

EOleSysError::EOleSysError(const QString& reason, const QString& classId)
    : EDatabaseError(QStringLiteral("%1, ClassID: %2").arg(reason, classId), DbCause::NoEncryption, QString())
{
}
