// Files written so that a crash leaves either the old content or the new, whole.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace camsweep {

// ".NAME.camsweep-XXXXXX" with six random letters and digits, NAME cut so that the whole
// stays within a file name's 255 bytes: the temporary that a file named NAME is written under.
std::string tempName(std::string_view name);

// Whether `name` is one that tempName makes.
bool isTempName(std::string_view name);

// Creates a new file under tempName(`name`) in the folder open as `dirFd`, with `flags` beside
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0666 less the umask; `tmp` gets its name.
// Returns -1 with errno set when none can be made.
int createTempFile(int dirFd, std::string_view name, int flags, std::string& tmp);

// Replaces the file at `path` with `content`: written under tempName in the same folder,
// flushed, renamed over `path`, and the folder flushed. Errors name `path` and the step:
// "open PATH: ...", "write PATH: ...", "sync PATH: ...", "rename PATH: ...".
Status replaceFile(const std::string& path, std::string_view content);

}  // namespace camsweep
