#include "loop/movewhy.h"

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
  for (auto m = rec.movements.rbegin(); m != rec.movements.rend(); ++m) {
    if (!movesChunk(line, m->chunk)) continue;
    return m->percent ? "movement, " + std::to_string(*m->percent) + " %" : "movement";
  }
  for (auto w = rec.windowMoves.rbegin(); w != rec.windowMoves.rend(); ++w) {
    if (!movesChunk(line, w->chunk)) continue;
    // The window ends kWindowSeconds after the movement that opened it: its time of day, in the
    // zone of the log lines.
    const std::string until = formatStamp(w->start.sec + kWindowSeconds);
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
