/*
 * Tidies, joins, splits and compares paths as text alone, without asking the file system, so links
 * are not followed. Joining, taking the parent and testing containment go through one cleaning
 * pass, which builds its result element by element in a small state that ".." shortens. A separate
 * pair turns control bytes into visible escapes and back; the reader accepts just the spelling
 * that the writer produces.
 */
#include "base/path.h"

#include <algorithm>
#include <optional>

namespace camsweep {
namespace {

// The path being cleaned: what is written so far, and how much of it ".." may not climb over
// (the root, or leading ".." elements of a relative path).
struct Cleaned {
  std::string out;
  size_t fixed = 0;
  bool rooted = false;
};

// ".." climbs over the last element; at the top of a relative path it is kept.
void climb(Cleaned& c) {
  if (c.out.size() > c.fixed) {
    // For "/a/b" the scan stops at the second slash and leaves "/a"; for "/a" it stops at `fixed`,
    // which is 1, so the root's slash stays.
    size_t w = c.out.size() - 1;
    while (w > c.fixed && c.out[w] != '/') --w;
    c.out.resize(w);
  } else if (!c.rooted) {
    if (!c.out.empty()) c.out.push_back('/');
    c.out.append("..");
    // The kept ".." becomes part of the floor; otherwise the next ".." would remove it, and
    // "../.." would come out empty.
    c.fixed = c.out.size();
  }
}

void appendElement(Cleaned& c, std::string_view element) {
  // A bare root already ends in a slash, so a second one is not added.
  if ((c.rooted && c.out.size() != 1) || (!c.rooted && !c.out.empty())) c.out.push_back('/');
  c.out.append(element);
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  Cleaned c;
  c.rooted = p[0] == '/';
  c.out.reserve(p.size());
  if (c.rooted) {
    c.out.push_back('/');
    c.fixed = 1;
  }
  for (size_t r = 0; r < p.size();) {
    const size_t end = std::min(p.find('/', r), p.size());
    const std::string_view element = p.substr(r, end - r);
    r = end + 1;
    // Empty elements (repeated slashes) and "." say nothing.
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      climb(c);
    } else {
      appendElement(c, element);
    }
  }
  // Elements that cancel out, as in "a/..", leave nothing; callers such as isWithin read the first
  // byte, so the result is never empty.
  if (c.out.empty()) return ".";
  return std::move(c.out);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  // A leading slash in `b` does not restart the path: "a" and "/b" give "a/b".
  s.append(a).append("/").append(b);
  return cleanPath(s);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string dirName(std::string_view p) {
  size_t i = p.rfind('/');
  // The slash stays in the cut so that "/a" gives "/" and not "."; "a/b/" gives "a/b".
  return cleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

bool isWithin(std::string_view path, std::string_view dir) {
  const std::string p = cleanPath(path);
  const std::string d = cleanPath(dir);
  if ((p[0] == '/') != (d[0] == '/')) return false;
  if (d == "/") return true;
  if (d == ".") return p != ".." && p.rfind("../", 0) != 0;
  if (p.size() == d.size()) return p == d;
  // The slash check keeps "/ab" out of "/a", though the text begins alike.
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

std::string escapeControls(std::string_view p) {
  // The backslash counts as not plain, so that an escape can be told from the same characters in a
  // name. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
  auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '\\'; };
  size_t i = 0;
  while (i < p.size() && plain(static_cast<unsigned char>(p[i]))) ++i;
  if (i == p.size()) return std::string(p);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(p.substr(0, i));
  out.reserve(p.size() + 8);
  for (; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (plain(c)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

int hexValue(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

// Gives nullopt for whatever escapeControls would not write, so each name has one escaped form.
std::optional<std::string> unescapeControls(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;  // never left as it is
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        // Here `i` is at the "x", and both digits must lie inside the text.
        if (i + 2 >= s.size()) return std::nullopt;
        if (!isLowerHex(s[i + 1]) || !isLowerHex(s[i + 2])) return std::nullopt;
        const int v = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
        // Only the bytes that have no shorter escape.
        if ((v >= 0x20 && v != 0x7f) || v == '\n' || v == '\t' || v == '\r') return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace camsweep
