#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/files.h"

// Creating folders and files with given permissions (before the process umask). Failures
// throw vorna::Error in fileError's form: "mkdir /a/b: permission denied".
namespace vorna::sys {

// The folder and every missing parent; an existing folder is fine.
void makeDirectories(const std::string& path, mode_t mode);

// Exactly one folder; its parent must exist, and the folder must not.
void makeDirectory(const std::string& path, mode_t mode);

// Opens the file for reading and writing, created when missing and emptied when present.
UniqueFd createFile(const std::string& path, mode_t mode);

// Closes the file and reports a failure of the close (a file system may refuse the data
// only then).
void closeFile(UniqueFd& fd, std::string_view path);

// Writes data as the whole content of the file (created or emptied) and closes it.
void writeWholeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vorna::sys
