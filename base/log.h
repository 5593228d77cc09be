// The log line: local time, the words, a newline, in one write to standard error.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace camsweep {

// "YYYY/MM/DD HH:MM:SS" for the given wall-clock second, in the local zone ("@SECONDS" for a
// time beyond the calendar's range).
std::string formatStamp(long long epochSeconds);

// "YYYY/MM/DD HH:MM:SS word word ...\n" for the given wall-clock second, in the local zone;
// the words' control bytes escaped (escapeControls), so that the line stays one line.
std::string formatLogLine(long long epochSeconds, std::initializer_list<std::string_view> words);

// Writes the line for the current time to standard error.
void logLine(std::initializer_list<std::string_view> words);

// Writes all of `s` to `fd`, resuming after short writes and interrupts. Returns false when
// the descriptor refuses the bytes.
bool writeAll(int fd, std::string_view s);

}  // namespace camsweep
