#pragma once
// File tests the window needs, on paths written with "\" separators.

#include <QString>

// True for an existing regular file, also one another process holds open or
// locked, and for a symbolic link whose target is such a file; false for a
// directory or a missing path. "\" is a directory separator.
bool FileExists(const QString& path);
