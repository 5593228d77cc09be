// Fuzzes the reading of identify's output: the size field and the pixel count. The oracle
// splits fields with a full UTF-8 decoder (a bad byte is one character that is not white
// space) and the Unicode white-space list; sizes are checked against strtol.
//
// Input: the path handed to identify, a NUL byte, then identify's output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "motion/movement.h"
#include "motion/parse.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Decodes one character at s[i]: its code point (0xFFFD for a bad sequence) and length.
std::pair<uint32_t, size_t> decode(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || c == 0xC0 || c == 0xC1 || i + len > s.size()) return {0xFFFD, 1};
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool isSpace(uint32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (isSpace(cp)) {
      if (in) out.push_back(cur);
      cur.clear();
      in = false;
    } else {
      cur += s.substr(i, len);
      in = true;
    }
    i += len;
  }
  if (in) out.push_back(cur);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const size_t nul = raw.find('\0');
  const std::string handed = nul == std::string::npos ? "" : raw.substr(0, nul);
  const std::string output = nul == std::string::npos ? raw : raw.substr(nul + 1);

  std::string want;
  bool afterName = false;
  if (!handed.empty() && output.compare(0, handed.size(), handed) == 0 &&
      output.size() > handed.size()) {
    afterName = isSpace(decode(output, handed.size()).first);
  }
  auto f = fields(afterName ? output.substr(handed.size()) : output);
  size_t index = afterName ? 1 : 2;
  if (f.size() > index) want = f[index];
  const std::string got(camsweep::sizeField(output, handed));
  if (got != want) fail("size field \"" + got + "\", want \"" + want + "\"");

  if (got.empty()) return 0;
  auto count = camsweep::pixelCount(got, "chunk", output);
  // The oracle: two pieces at the first two x's, each a sign and digits within 16 bits.
  auto piece = [](const std::string& p, long* v) {
    if (p.empty()) return false;
    size_t start = (p[0] == '+' || p[0] == '-') ? 1 : 0;
    if (start == p.size()) return false;
    for (size_t i = start; i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
    }
    errno = 0;
    *v = std::strtol(p.c_str(), nullptr, 10);
    return errno == 0 && *v >= -32768 && *v <= 32767;
  };
  size_t x = got.find('x');
  long h = 0, w = 0;
  bool ok = piece(got.substr(0, x), &h);
  if (ok && x != std::string::npos) {
    std::string rest = got.substr(x + 1);
    ok = piece(rest.substr(0, rest.find('x')), &w);
  } else {
    ok = false;
  }
  if (ok != count.has_value())
    fail("size \"" + got + "\" accepted: " + (count ? "yes" : count.error().text));
  if (ok && *count != static_cast<int64_t>(h) * w)
    fail("size \"" + got + "\" gives the wrong count");
  return 0;
}
