#include "ui/SysUtils.h"

#include "db/ConnectionString.h"

#include <QFile>
#include <sys/stat.h>

bool FileExists(const QString& path)
{
    // stat follows links and needs no open, so a locked file still counts.
    struct stat st {};
    return ::stat(QFile::encodeName(LocalPath(path)).constData(), &st) == 0 && S_ISREG(st.st_mode);
}
