// Slash-separated paths, cleaned lexically.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace camsweep {

// The shortest lexically equivalent path: repeated slashes become one, "." elements go, a
// ".." goes together with the element before it (unless that is ".." too), a ".." at the
// start of a rooted path goes, a trailing slash goes unless the path is "/", and an empty
// result is ".".
std::string cleanPath(std::string_view p);

// The non-empty elements joined with slashes and cleaned; "" when both are empty.
std::string joinPath(std::string_view a, std::string_view b);

// The last element, trailing slashes ignored: "" gives ".", all slashes give "/".
std::string baseName(std::string_view p);

// Every element but the last, cleaned: "a" gives ".", "/a" gives "/".
std::string dirName(std::string_view p);

// Whether `path` names `dir` or something below it, both read as cleaned text: a rooted path
// is never within a relative one, nor the other way round, and "." holds every relative path
// that does not climb out of it.
bool isWithin(std::string_view path, std::string_view dir);

// `p` as log lines and reports show it: a backslash as \\, newline \n, tab \t, carriage
// return \r, every other byte below 0x20 and 0x7f as \x and two lower-case hex digits, every
// other byte as it is. A name cannot then forge or split a line.
std::string escapeControls(std::string_view p);

// The text that escapeControls made `s` from; nothing where `s` is not in the form that it
// writes (an unknown escape, \x for a byte with a shorter escape or none, a control byte).
std::optional<std::string> unescapeControls(std::string_view s);

}  // namespace camsweep
