// Where a running camsweep-loop says which files its passes use, so that a pass started by hand
// over the same tree uses them too: without the windows file, a pass by hand moves a chunk that
// shows movement and the service's passes, which never learn of that window, delete the chunks
// inside it.
//
// While it runs, camsweep-loop keeps one file in the runtime folder (CAMSWEEP_RUNTIME_DIR, or
// /run/camsweep), named for its root's real path and its process ID ("HASH.PID", HASH sixteen
// hex digits, see registrationPrefix), and holds an exclusive flock on it: a file whose lock is
// free was left by a loop that has ended, and stands for nothing. Its text:
//
//   camsweep-loop 1
//   root PATH
//   windows PATH
//   lock PATH
//
// each PATH absolute and escaped as log lines escape them; an empty one where the loop keeps no
// windows file, or no lock file. The file is written whole under another name beside it, locked,
// then renamed into place.
//
// Uploaders control the recording tree, so nothing of this lives there; and a pass trusts a
// registration only where neither its folder nor the file can be written by anyone but root and
// the pass's own user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace camsweep {

// The variable that names the runtime folder in place of the default, for tests and for
// services of another layout.
inline constexpr const char* kRuntimeVariable = "CAMSWEEP_RUNTIME_DIR";
inline constexpr const char* kRuntimeDefault = "/run/camsweep";

// The runtime folder: CAMSWEEP_RUNTIME_DIR when set and not empty, else /run/camsweep.
std::string runtimeFolder();

// What a loop's registration says: the root's real path and the files its passes are given.
struct ServiceFiles {
  std::string root;
  std::string windows;   // "": none
  std::string lockFile;  // "": none
};

// "HASH.": how every registration of the root whose real path is `rootKey` begins (FNV-1a of
// the path, 64 bits in hex). The folder is written by the services only, so a name shared by
// two roots is chance alone, and the text's root tells them apart.
std::string registrationPrefix(std::string_view rootKey);

// The registration's text for `f`.
std::string registrationText(const ServiceFiles& f);

// The files a registration's text names; none where it is not in the form registrationText
// writes.
std::optional<ServiceFiles> parseRegistration(std::string_view text);

// The files of a camsweep-loop that runs over the root whose real path is `rootKey`, as
// registered in the folder `dir`; none when no loop of that root runs (no folder, no
// registration, or only those whose lock is free). Errors, which a pass takes as a refusal to
// run: a loop's registration that cannot be trusted (its folder or the file owned by a user
// other than root and this one, or writable by group or others: "camsweep-loop sweeps ROOT as
// user NAME (FILE): ..."), files named there that this user cannot write ("... cannot be
// written by this user: ..."), two loops of the root that name different files, or a folder
// or registration that cannot be read ("read FILE: REASON").
Result<std::optional<ServiceFiles>> findService(const std::string& dir, const std::string& rootKey);

}  // namespace camsweep
