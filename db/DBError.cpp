#include "db/DBError.h"

EDatabaseError::EDatabaseError(const QString& message, int code)
    : std::runtime_error(message.toStdString()), m_message(message), m_code(code)
{
}

EOleSysError::EOleSysError(const QString& reason, const QString& classId)
    : EDatabaseError(QStringLiteral("%1, ClassID: %2").arg(reason, classId))
{
}
