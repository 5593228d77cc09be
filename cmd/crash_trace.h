// The crash-state tests' reading of an strace record: the calls a pass made, as their
// arguments and results, and the chunks' contents the tests make and look for.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep::crashstate {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using V = std::vector<std::string>;

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kTraced =
    "openat,open,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,write,"
    "pwrite64,read,copy_file_range,sendfile,ftruncate,fsync,fdatasync,syncfs,sync,close";

inline std::string content(const std::string& name, size_t size) {
  std::seed_seq seed(name.begin(), name.end());
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A windows file with the paths below `from` put below `to`: a line whose check holds is made
// again for its new path, every other line (a cut one among them) only has its text replaced.
inline std::string rekeyed(const std::string& text, const std::string& from,
                           const std::string& to) {
  if (!text.starts_with("camsweep windows 3\n")) return replaced(text, from, to);
  std::string out;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
    std::string rest;
    if (nl != std::string::npos && testsupport::windowsCheckHolds(line, &rest)) {
      out += testsupport::windowsLine(replaced(rest, from, to));
    } else {
      out += replaced(line, from, to) + (nl == std::string::npos ? "" : "\n");
    }
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

inline std::string realOf(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : path;
  free(real);
  return out;
}

// One system call as strace printed it: its name, its arguments split at the top level, and
// its result with the path strace gave a returned descriptor.
struct Call {
  std::string name;
  V args;
  long long result = -1;
  std::string resultPath;
};

// The text of a quoted strace string, its escapes undone.
inline std::string unquote(const std::string& a) {
  std::string out;
  size_t end = a.rfind('"');
  for (size_t i = 1; i < end; ++i) {
    if (a[i] != '\\') {
      out += a[i];
      continue;
    }
    char e = a[++i];
    if (e == 'n')
      out += '\n';
    else if (e == 't')
      out += '\t';
    else if (e == 'x') {
      out += static_cast<char>(std::stoi(a.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (e >= '0' && e <= '7') {
      size_t n = 1;
      while (n < 3 && a[i + n] >= '0' && a[i + n] <= '7') ++n;
      out += static_cast<char>(std::stoi(a.substr(i, n), nullptr, 8));
      i += n - 1;
    } else {
      out += e;
    }
  }
  return out;
}

// The path in a descriptor's decoration, "5</t/movement/cam>" or "6</t/a>(deleted)".
inline std::string decoration(const std::string& a) {
  size_t open = a.find('<');
  size_t close = a.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return a.substr(open + 1, close - open - 1);
}

inline std::optional<Call> parseLine(const std::string& line) {
  size_t paren = line.find('(');
  if (paren == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) {
    return std::nullopt;
  }
  Call c;
  c.name = line.substr(0, paren);
  int depth = 0;
  bool quoted = false;
  std::string cur;
  size_t i = paren + 1;
  for (; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted) {
      cur += ch;
      if (ch == '\\') {
        cur += line[++i];
      } else if (ch == '"') {
        quoted = false;
      }
      continue;
    }
    if (ch == '"') quoted = true;
    if (ch == '(' || ch == '[' || ch == '{' || ch == '<') ++depth;
    if (ch == ']' || ch == '}' || ch == '>') --depth;
    if (ch == ')') {
      if (depth == 0) break;
      --depth;
    }
    if (ch == ',' && depth == 0) {
      c.args.push_back(cur);
      cur.clear();
      while (i + 1 < line.size() && line[i + 1] == ' ') ++i;
      continue;
    }
    cur += ch;
  }
  if (!cur.empty()) c.args.push_back(cur);
  size_t eq = line.find(" = ", i);
  if (eq == std::string::npos) return std::nullopt;
  std::string ret = line.substr(eq + 3);
  if (ret.empty() || (ret[0] != '-' && !std::isdigit(static_cast<unsigned char>(ret[0])))) {
    return std::nullopt;
  }
  c.result = std::stoll(ret);
  c.resultPath = decoration(ret.substr(0, ret.find(' ')));
  return c;
}

inline std::vector<Call> readTrace(const std::string& path) {
  std::vector<Call> out;
  for (const std::string& l : testsupport::lines(readFile(path))) {
    if (auto c = parseLine(l)) out.push_back(*c);
  }
  return out;
}

}  // namespace camsweep::crashstate
