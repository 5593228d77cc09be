#include "loop/movewhy.h"

#include <cstdint>
#include <optional>
#include <ranges>

#include "base/log.h"
#include "base/path.h"
#include "sweep/sweep.h"

namespace camsweep {
namespace {

// The log line's time stamp, "YYYY/MM/DD HH:MM:SS", before its words.
constexpr size_t kStampLength = 19;

// Whether `line` is the pass's log line of moving `chunk`: the stamp, then "moving CHUNK to".
bool movesChunk(std::string_view line, const std::string& chunk) {
  const std::string words = " moving " + escapeControls(chunk) + " to ";
  return line.size() > kStampLength && line.substr(kStampLength, words.size()) == words;
}

std::string reasonFor(std::string_view line, const PassRecord& rec) {
  // The latest first: a chunk of the same name may have been moved before in the same run.
  for (const Movement& m : std::views::reverse(rec.movements)) {
    if (!movesChunk(line, m.chunk)) continue;
    const std::optional<int64_t> percent = m.percent;
    if (!percent.has_value()) return "movement";
    return "movement, " + std::to_string(percent.value()) + " %";
  }
  for (const WindowMove& w : std::views::reverse(rec.windowMoves)) {
    if (!movesChunk(line, w.chunk)) continue;
    // The window ends kWindowSeconds after the movement that opened it: its time of day, in the
    // zone of the log lines.
    const std::string until = formatStamp(w.start.sec + kWindowSeconds);
    return "window until " + until.substr(until.find(' ') + 1);
  }
  return "";
}

}  // namespace

std::string withMoveReason(std::string_view line, const PassRecord& rec) {
  const std::string reason = reasonFor(line, rec);
  if (reason.empty()) return std::string(line);
  std::string_view words = line;
  if (words.ends_with('\n')) words.remove_suffix(1);
  return std::string(words) + " (" + reason + ")\n";
}

}  // namespace camsweep
