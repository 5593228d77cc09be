/*
 * Judges from a file's status alone whether an upload is damaged, and words the refusal. The bound
 * read by largestOf also acts as the switch: judgedWhole passes everything when it is negative,
 * and otherwise turns a reason from damagedUpload into an error marked damaged, the mark isDamaged
 * looks for.
 */
#include "sweep/damaged.h"

#include <charconv>

#include "base/path.h"

namespace camsweep {

Result<off_t> largestOf(const std::string& value) {
  if (value.empty()) return off_t{-1};
  off_t v = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The end check refuses trailing text, so "1G" fails though 1 was parsed; an overflow sets ec;
  // "-1" must not pass for the unset value.
  if (ec != std::errc() || end != value.data() + value.size() || v < 0) {
    return fail(newError(std::string(kLargestVariable) + ": not a number of bytes: \"" +
                         escapeControls(value) + "\""));
  }
  return v;
}

std::optional<std::string> damagedUpload(const struct stat& st, off_t largest) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (largest > 0 && st.st_size > largest) {
    return "larger than the largest chunk (" + std::to_string(largest) + " bytes)";
  }
  // st_blocks counts 512-byte units, whatever the file system's block size.
  const long long onDisk = static_cast<long long>(st.st_blocks) * 512;
  // Exactly an eighth passes: 64 MiB needs 8388608 bytes on disk, and one 512-byte block fewer is
  // sparse.
  if (st.st_size >= kSparseFrom && onDisk < st.st_size / kSparseRatio) {
    return "sparse: " + std::to_string(onDisk) + " bytes on disk for " + std::to_string(st.st_size);
  }
  return std::nullopt;
}

Error damagedError(const std::string& path, const std::string& why) {
  Error e = newError("read " + escapeControls(path) + ": " + why);
  e.path = path;
  e.kind = ErrorKind::damaged;
  return e;
}

bool isDamaged(const Error& e) {
  return isA(e, ErrorKind::damaged);
}

Status judgedWhole(const struct stat& st, off_t largest, const std::string& path) {
  if (largest < 0) return {};
  if (auto why = damagedUpload(st, largest)) return fail(damagedError(path, *why));
  return {};
}

}  // namespace camsweep
