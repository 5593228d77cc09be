// The finding that a chunk, or its camera folder, is no longer the one the sweep judged.
#include <cerrno>
#include <string>

#include "base/path.h"
#include "store/move.h"

namespace camsweep {

bool isNotJudged(const Error& e) {
  return isErrno(e, ESTALE);
}

Error notTheFileTested(std::string_view op, const std::string& prevF) {
  Error e = fileError(op, prevF, ESTALE);
  e.text = std::string(op) + " " + escapeControls(prevF) + ": not the file tested";
  return e;
}

Error folderNoLongerWalked(const std::string& prevF) {
  Error e = fileError("move", prevF, ESTALE);
  e.text = "move " + escapeControls(prevF) + ": the camera folder is no longer the one walked";
  return e;
}

Error changedWhileCopied(const std::string& prevF) {
  Error e = fileError("move", prevF, ESTALE);
  e.text = "move " + escapeControls(prevF) + ": written to while it was copied";
  return e;
}

}  // namespace camsweep
