// Fuzzes path cleaning against the properties of a clean path: cleaning it again changes
// nothing; no empty or "." elements; no ".." after a name; no trailing slash; and it names
// the same place as the input, as an independent stack of elements resolves it. Joining two
// paths is cleaning them with a slash between.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/path.h"

namespace {

[[noreturn]] void fail(const std::string& in, const std::string& out, const char* what) {
  std::fprintf(stderr, "clean(\"%s\") = \"%s\": %s\n", in.c_str(), out.c_str(), what);
  std::abort();
}

std::vector<std::string> split(const std::string& p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The place a path names: rooted or not, and its elements after resolving "." and "..".
std::pair<bool, std::vector<std::string>> place(const std::string& p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> stack;
  for (const std::string& e : split(p)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back("..");
      }
      continue;
    }
    stack.push_back(e);
  }
  return {rooted, stack};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const size_t nul = raw.find('\0');
  const std::string in = raw.substr(0, nul);
  const std::string out = camsweep::cleanPath(in);

  if (out.empty()) fail(in, out, "empty");
  if (camsweep::cleanPath(out) != out) fail(in, out, "cleaning again changes it");
  if (out != "/" && out.back() == '/') fail(in, out, "trailing slash");
  if (out != ".") {
    bool seenName = false;
    auto elems = split(out[0] == '/' ? out.substr(1) : out);
    for (const std::string& e : elems) {
      if (e.empty()) {
        if (out != "/") fail(in, out, "empty element");
        continue;
      }
      if (e == ".") fail(in, out, "\".\" element");
      if (e == "..") {
        if (seenName) fail(in, out, "\"..\" after a name");
        if (out[0] == '/') fail(in, out, "\"..\" in a rooted path");
      } else {
        seenName = true;
      }
    }
  }
  if (place(in) != place(out)) fail(in, out, "names another place");

  if (nul != std::string::npos) {
    const std::string b = raw.substr(nul + 1);
    std::string want = in.empty() && b.empty() ? ""
                                               : camsweep::cleanPath(in.empty()  ? b
                                                                     : b.empty() ? in
                                                                                 : in + "/" + b);
    if (camsweep::joinPath(in, b) != want)
      fail(in + "|" + b, camsweep::joinPath(in, b), "join differs");
  }
  return 0;
}
