// Crash states: real passes run under strace, and every state that a POSIX file system may be
// left in by a crash after any of their system calls is built from the record and checked.
//
// The model: each folder keeps a prefix of its own entry changes (creations, renames within
// it, removals), at least up to its last flush; each file keeps its data up to its last flush
// (a later block-aligned prefix can only make a copy more whole, so the check takes the
// flushed length), and a file of camsweep's own (the windows file, its temporaries) what it
// held at its last flush or after any later write or truncation; syncfs and sync flush
// everything. In every state each chunk must be whole
// in the recording tree or in the movement tree, and a recovery pass over the state, built as
// a real tree, must leave every chunk whole and no temporary in a folder it moved into. The
// same record replayed with its flushes taken out must show a loss, so that the check is known
// to catch a build whose flushes do nothing.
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

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using V = std::vector<std::string>;

constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kTraced =
    "openat,open,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,write,"
    "pwrite64,read,copy_file_range,sendfile,ftruncate,fsync,fdatasync,syncfs,sync,close";

std::string content(const std::string& name, size_t size) {
  std::seed_seq seed(name.begin(), name.end());
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A windows file with the paths below `from` put below `to`: a line whose check holds is made
// again for its new path, every other line (a cut one among them) only has its text replaced.
std::string rekeyed(const std::string& text, const std::string& from, const std::string& to) {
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

std::string realOf(const std::string& path) {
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
std::string unquote(const std::string& a) {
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
std::string decoration(const std::string& a) {
  size_t open = a.find('<');
  size_t close = a.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return a.substr(open + 1, close - open - 1);
}

std::optional<Call> parseLine(const std::string& line) {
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

std::vector<Call> readTrace(const std::string& path) {
  std::vector<Call> out;
  for (const std::string& l : testsupport::lines(readFile(path))) {
    if (auto c = parseLine(l)) out.push_back(*c);
  }
  return out;
}

// The file system as the record leaves it, with what a crash may undo.
class Model {
 public:
  // What a file holds: chunk N itself, a copy of chunk N, or something else: its text now,
  // at its last flush, and after each change since.
  struct Inode {
    bool dir = false;
    size_t size = 0;
    size_t flushed = 0;
    int chunk = -1;
    int copyOf = -1;
    std::string other;
    std::string durable;
    std::vector<std::string> since;
    bool own() const { return !dir && chunk < 0 && copyOf < 0; }
    void changed() { since.push_back(other); }
    void flush() {
      flushed = size;
      durable = other;
      since.clear();
    }
  };
  using Entries = std::map<std::string, int>;
  struct Folder {
    Entries flushed;
    std::vector<Entries> changes;  // each a set of names, -1 for a removal
    Entries current;
  };

  Model(std::string top, bool honourFlushes) : top_(std::move(top)), flushes_(honourFlushes) {
    Inode topFolder;
    topFolder.dir = true;
    inodes_.push_back(topFolder);
    folders_[0];
  }

  // Takes in the tree as it stands on disk: all of it on stable storage.
  void load(const std::string& rel, const std::map<std::string, int>& chunkOf) {
    const std::string abs = top_ + (rel.empty() ? "" : "/" + rel);
    struct stat st;
    if (lstat(abs.c_str(), &st) != 0) return;
    int id = rel.empty() ? 0 : make(S_ISDIR(st.st_mode));
    if (!rel.empty()) {
      int parent = resolve(dirOf(abs));
      folders_[parent].current[baseOf(abs)] = id;
      folders_[parent].flushed[baseOf(abs)] = id;
    }
    if (S_ISDIR(st.st_mode)) {
      folders_[id];
      for (const std::string& name : listDir(abs))
        load(rel.empty() ? name : rel + "/" + name, chunkOf);
      return;
    }
    Inode& n = inodes_[id];
    n.size = n.flushed = static_cast<size_t>(st.st_size);
    auto c = chunkOf.find(rel);
    if (c != chunkOf.end()) {
      n.chunk = c->second;
    } else {
      n.other = n.durable = readFile(abs);
    }
  }

  void apply(const Call& c) {
    const std::string& n = c.name;
    if (c.result < 0) return;
    if (n == "openat" || n == "open" || n == "creat") {
      if (!under(c.resultPath)) return;
      const std::string flags = n == "creat" ? "O_CREAT|O_TRUNC" : c.args[n == "openat" ? 2 : 1];
      int id = resolve(c.resultPath);
      if (id < 0 && flags.find("O_CREAT") != std::string::npos) {
        id = make(false);
        change(resolve(dirOf(c.resultPath)), {{baseOf(c.resultPath), id}});
      } else if (id >= 0 && flags.find("O_TRUNC") != std::string::npos) {
        inodes_[id].size = 0;
        inodes_[id].flushed = 0;
        inodes_[id].other.clear();
        inodes_[id].durable.clear();
        inodes_[id].since.clear();
      }
      if (id >= 0) fds_[static_cast<int>(c.result)] = id;
    } else if (n == "mkdir" || n == "mkdirat") {
      std::string p = pathArg(c, n == "mkdirat" ? 0 : -1, n == "mkdirat" ? 1 : 0);
      if (!under(p)) return;
      int id = make(true);
      folders_[id];
      change(resolve(dirOf(p)), {{baseOf(p), id}});
    } else if (n == "rename" || n == "renameat" || n == "renameat2") {
      bool at = n != "rename";
      std::string from = pathArg(c, at ? 0 : -1, at ? 1 : 0);
      std::string to = pathArg(c, at ? 2 : -1, at ? 3 : 1);
      if (!under(from)) return;
      int id = resolve(from);
      int fromDir = resolve(dirOf(from)), toDir = resolve(dirOf(to));
      if (fromDir == toDir) {
        change(fromDir, {{baseOf(from), -1}, {baseOf(to), id}});
      } else {
        change(toDir, {{baseOf(to), id}});
        change(fromDir, {{baseOf(from), -1}});
      }
    } else if (n == "unlink" || n == "unlinkat" || n == "rmdir") {
      std::string p = pathArg(c, n == "unlinkat" ? 0 : -1, n == "unlinkat" ? 1 : 0);
      if (!under(p)) return;
      change(resolve(dirOf(p)), {{baseOf(p), -1}});
    } else if (n == "read") {
      int id = fdInode(c.args[0]);
      if (id >= 0 && c.result > 0 && inodes_[id].chunk >= 0) lastRead_ = inodes_[id].chunk;
    } else if (n == "write" || n == "pwrite64") {
      int id = fdInode(c.args[0]);
      if (id < 0) return;
      Inode& f = inodes_[id];
      if (f.copyOf < 0 && f.chunk < 0) f.copyOf = lastRead_;
      // A file of camsweep's own (the windows): its bytes, as strace shows them.
      f.size += static_cast<size_t>(c.result);
      if (f.own()) {
        f.other += unquote(c.args[1]).substr(0, static_cast<size_t>(c.result));
        f.changed();
      }
    } else if (n == "copy_file_range" || n == "sendfile") {
      int src = fdInode(c.args[n == "sendfile" ? 1 : 0]);
      int dst = fdInode(c.args[n == "sendfile" ? 0 : 2]);
      if (dst < 0) return;
      if (src >= 0) inodes_[dst].copyOf = inodes_[src].chunk;
      inodes_[dst].size += static_cast<size_t>(c.result);
    } else if (n == "ftruncate") {
      int id = fdInode(c.args[0]);
      if (id < 0) return;
      Inode& f = inodes_[id];
      f.size = std::min(f.size, std::stoul(c.args[1]));
      f.flushed = std::min(f.flushed, f.size);
      if (f.own()) {
        f.other.resize(std::min(f.other.size(), f.size));
        f.changed();
      }
    } else if (n == "fsync" || n == "fdatasync") {
      int id = fdInode(c.args[0]);
      if (id < 0 || !flushes_) return;
      if (inodes_[id].dir) {
        flushFolder(id);
      } else {
        inodes_[id].flush();
      }
    } else if (n == "syncfs" || n == "sync") {
      if (!flushes_) return;
      for (auto& [id, f] : folders_) flushFolder(id);
      for (Inode& i : inodes_) i.flush();
    } else if (n == "close") {
      fds_.erase(std::stoi(c.args[0]));
    }
  }

  // The folders with changes a crash may undo, and how many each has; and the files of
  // camsweep's own with changes since their last flush, as -1 - their inode.
  std::vector<std::pair<int, size_t>> pending() const {
    std::vector<std::pair<int, size_t>> out;
    for (const auto& [id, f] : folders_) {
      if (!f.changes.empty()) out.emplace_back(id, f.changes.size());
    }
    for (size_t id = 0; id < inodes_.size(); ++id) {
      if (inodes_[id].own() && !inodes_[id].since.empty()) {
        out.emplace_back(-1 - static_cast<int>(id), inodes_[id].since.size());
      }
    }
    return out;
  }

  // A crash state: for each folder, how many of its pending changes it kept; for each file of
  // camsweep's own, how many of its changes since its last flush.
  using State = std::map<int, size_t>;

  // What the file of camsweep's own `id` holds in a crash state.
  const std::string& textIn(int id, const State& s) const {
    const Inode& n = inodes_[static_cast<size_t>(id)];
    auto kept = s.find(-1 - id);
    return kept == s.end() || kept->second == 0 ? n.durable : n.since[kept->second - 1];
  }

  // The inode at `rel` (below the top folder) in a crash state, or -1.
  int lookup(const std::string& rel, const State& s) const {
    int cur = 0;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      std::string part =
          rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!inodes_[cur].dir) return -1;
      Entries e = entriesIn(cur, s);
      auto it = e.find(part);
      if (it == e.end() || it->second < 0) return -1;
      cur = it->second;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return cur;
  }

  Entries entriesIn(int folder, const State& s) const {
    const Folder& f = folders_.at(folder);
    Entries e = f.flushed;
    auto kept = s.find(folder);
    size_t n = kept == s.end() ? 0 : kept->second;
    for (size_t i = 0; i < n; ++i) {
      for (const auto& [name, id] : f.changes[i]) {
        if (id < 0) {
          e.erase(name);
        } else {
          e[name] = id;
        }
      }
    }
    return e;
  }

  const Inode& inode(int id) const { return inodes_[id]; }
  void honourFlushes(bool on) { flushes_ = on; }
  // The tree that the record left, with every change kept: "path size" lines.
  V currentTree() const {
    V out;
    listCurrent(0, "", out);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  int make(bool dir) {
    Inode n;
    n.dir = dir;
    inodes_.push_back(n);
    return static_cast<int>(inodes_.size()) - 1;
  }
  void change(int folder, Entries e) {
    ASSERT_GE(folder, 0) << "a change in a folder the model does not know";
    Folder& f = folders_[folder];
    for (const auto& [name, id] : e) {
      if (id < 0) {
        f.current.erase(name);
      } else {
        f.current[name] = id;
      }
    }
    f.changes.push_back(std::move(e));
  }
  void flushFolder(int id) {
    Folder& f = folders_[id];
    f.flushed = f.current;
    f.changes.clear();
  }
  bool under(const std::string& p) const { return p == top_ || p.rfind(top_ + "/", 0) == 0; }
  static std::string dirOf(const std::string& p) { return p.substr(0, p.rfind('/')); }
  static std::string baseOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }
  int resolve(const std::string& abs) const {
    if (abs == top_) return 0;
    if (!under(abs)) return -1;
    int cur = 0;
    std::string rest = abs.substr(top_.size() + 1);
    for (;;) {
      size_t slash = rest.find('/');
      const Entries& e = folders_.at(cur).current;
      auto it = e.find(rest.substr(0, slash));
      if (it == e.end()) return -1;
      cur = it->second;
      if (slash == std::string::npos) return cur;
      if (!inodes_[cur].dir) return -1;
      rest = rest.substr(slash + 1);
    }
  }
  // A path argument: the name at `nameArg`, relative to the folder at `dirArg` (or the working
  // directory, the top folder, for -1).
  std::string pathArg(const Call& c, int dirArg, int nameArg) const {
    std::string name = unquote(c.args[static_cast<size_t>(nameArg)]);
    if (!name.empty() && name[0] == '/') return name;
    std::string dir = dirArg < 0 ? top_ : decoration(c.args[static_cast<size_t>(dirArg)]);
    return name == "." ? dir : dir + "/" + name;
  }
  int fdInode(const std::string& arg) const {
    auto it = fds_.find(std::stoi(arg));
    return it == fds_.end() ? -1 : it->second;
  }
  static V listDir(const std::string& abs) {
    V out;
    auto got = testsupport::runProcess({"/bin/ls", "-A1", abs});
    for (const auto& l : testsupport::lines(got.out)) out.push_back(l);
    return out;
  }
  void listCurrent(int folder, const std::string& prefix, V& out) const {
    for (const auto& [name, id] : folders_.at(folder).current) {
      if (inodes_[id].dir) {
        listCurrent(id, prefix + name + "/", out);
      } else {
        out.push_back(prefix + name + " " + std::to_string(inodes_[id].size));
      }
    }
  }

  std::string top_;
  bool flushes_;
  std::vector<Inode> inodes_;
  std::map<int, Folder> folders_;
  std::map<int, int> fds_;
  int lastRead_ = -1;
};

// A copy saved in the movement tree before the passes that must stay whole there, under its
// name or beside it.
struct Saved {
  std::string rel;  // below movement/
  std::string content;
};

struct Chunk {
  std::string rel;  // below record/
  size_t size;
  long long mtime = 0;  // seconds since the epoch; 0: whenever it was written
};

class CrashStateTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    char* real = realpath(t.path.c_str(), nullptr);
    top = real;
    free(real);
    tools = top + "/bin";
    testsupport::writeScript(tools, "identify", "echo \"$1 PNG 30x30 30x30+0+0\"");
    testsupport::writeScript(tools, "compare", "printf 99 >&2; exit 1");
    chmod(top.c_str(), 0755);
  }

  void add(const std::string& rel, size_t size) {
    chunks.push_back({rel, size});
    writeFile(top + "/record/" + rel, content(rel, size));
  }

  // Runs passes under strace until one logs nothing; the record of all of them, in order.
  std::vector<Call> tracedPasses(const V& asUser) {
    std::vector<Call> calls;
    for (int pass = 0; pass < 10; ++pass) {
      // Beside the stand-ins, outside the trees and of this test alone.
      const std::string out = tools + "/trace." + std::to_string(pass);
      V windowsEnv;
      if (!windows.empty()) windowsEnv = {"-E", "CAMSWEEP_WINDOWS=" + top + "/" + windows};
      for (const std::string& e : passEnv) windowsEnv.insert(windowsEnv.end(), {"-E", e});
      V argv = {kStrace, "-qq", "-y", "-s", "4096", "-E", "PATH=" + tools, "-E", "TZ=UTC0",
                // A sanitized build's leak check cannot run under ptrace.
                "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "signal=none", "-e",
                std::string("trace=") + kTraced, "-o", out};
      argv.insert(argv.end(), windowsEnv.begin(), windowsEnv.end());
      argv.insert(argv.end(), asUser.begin(), asUser.end());
      argv.insert(argv.end(), {CAMSWEEP_BIN, "record"});
      auto got = testsupport::runProcess(argv, {}, top);
      EXPECT_EQ(got.exitCode, 0) << got.err;
      std::vector<Call> these = readTrace(out);
      unlink(out.c_str());
      calls.insert(calls.end(), these.begin(), these.end());
      if (got.err.find(" moving ") == std::string::npos) break;
    }
    return calls;
  }

  std::map<std::string, int> chunkIndex() const {
    std::map<std::string, int> out;
    for (size_t i = 0; i < chunks.size(); ++i) out["record/" + chunks[i].rel] = static_cast<int>(i);
    return out;
  }

  // The chunks that are whole in neither tree in crash state `s`.
  V lost(const Model& m, const Model::State& s) const {
    V out;
    for (size_t i = 0; i < chunks.size(); ++i) {
      int rec = m.lookup("record/" + chunks[i].rel, s);
      if (rec >= 0 && m.inode(rec).chunk == static_cast<int>(i)) continue;
      int mov = m.lookup("movement/" + chunks[i].rel, s);
      if (mov >= 0 && m.inode(mov).copyOf == static_cast<int>(i) &&
          m.inode(mov).flushed >= chunks[i].size) {
        continue;
      }
      out.push_back(chunks[i].rel);
    }
    for (const Saved& k : saved) {
      if (!savedWhole(k, [&](const std::string& dir, auto&& each) {
            const int folder = m.lookup(dir, s);
            if (folder < 0) return;
            for (const auto& [name, id] : m.entriesIn(folder, s)) {
              const Model::Inode& n = m.inode(id);
              if (!n.dir && n.flushed >= n.other.size()) each(n.other);
            }
          })) {
        out.push_back("movement/" + k.rel);
      }
    }
    return out;
  }

  // Whether the saved copy `k` is whole in its folder, under its name or another: `files(dir,
  // each)` calls `each` with what each file of the folder `dir` holds.
  template <class Files>
  static bool savedWhole(const Saved& k, Files&& files) {
    bool whole = false;
    files("movement/" + k.rel.substr(0, k.rel.rfind('/')),
          [&](const std::string& held) { whole = whole || held == k.content; });
    return whole;
  }

  // Every crash state after every call of the record: how many there were, and how many of
  // them lost a chunk. Each state that loses nothing is kept, once, for a recovery pass.
  struct Outcome {
    size_t states = 0;
    size_t losing = 0;
    std::string firstLoss;
    std::map<std::string, std::pair<Model::State, size_t>> distinct;  // by tree, with the call
  };
  Outcome explore(const std::vector<Call>& calls, bool honourFlushes) {
    Model model = start;
    model.honourFlushes(honourFlushes);
    Outcome o;
    for (size_t k = 0; k <= calls.size(); ++k) {
      if (k > 0) model.apply(calls[k - 1]);
      if (HasFatalFailure()) return o;
      auto pend = model.pending();
      std::vector<size_t> kept(pend.size(), 0);
      for (;;) {
        Model::State s;
        for (size_t i = 0; i < pend.size(); ++i) s[pend[i].first] = kept[i];
        ++o.states;
        V gone = lost(model, s);
        if (!gone.empty()) {
          if (o.losing++ == 0) {
            o.firstLoss =
                gone[0] + " after call " + std::to_string(k) + " (" + calls[k - 1].name + ")";
          }
        } else {
          o.distinct.emplace(treeOf(model, s), std::make_pair(s, k));
        }
        size_t i = 0;
        while (i < pend.size() && ++kept[i] > pend[i].second) kept[i++] = 0;
        if (i == pend.size()) break;
      }
      if (k == calls.size()) finalTree = model.currentTree();
    }
    return o;
  }

  // A crash state as text: every file reachable, with what it holds and how much.
  std::string treeOf(const Model& m, const Model::State& s) const {
    std::string out;
    walk(m, s, "", [&](const std::string& rel, int id) {
      const Model::Inode& n = m.inode(id);
      out += rel + " " + std::to_string(n.chunk) + " " + std::to_string(n.copyOf) + " " +
             std::to_string(n.flushed) + "\n";
      if (n.own()) out += m.textIn(id, s) + "\n";
    });
    return out;
  }
  template <class F>
  void walk(const Model& m, const Model::State& s, const std::string& rel, F&& f,
            int folder = 0) const {
    for (const auto& [name, id] : m.entriesIn(folder, s)) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      if (m.inode(id).dir) {
        walk(m, s, path, f, id);
      } else {
        f(path, id);
      }
    }
  }

  // Builds the crash state as a real tree, runs passes over it until one logs nothing, and
  // checks that every chunk is whole in one of the trees and that no temporary stays in a
  // folder that a recovery pass moved into.
  void recover(const Model& m, const Model::State& s, const std::string& where) {
    TempDir r;
    testsupport::makeDirs(r / "record");
    // The folder of the windows file holds nothing before the first movement.
    if (!windows.empty()) testsupport::makeDirs(r / windows.substr(0, windows.rfind('/')));
    walk(m, s, "", [&](const std::string& rel, int id) {
      const Model::Inode& n = m.inode(id);
      std::string data;
      if (n.chunk >= 0) {
        data = content(chunks[static_cast<size_t>(n.chunk)].rel, n.size);
      } else if (n.copyOf >= 0) {
        const Chunk& c = chunks[static_cast<size_t>(n.copyOf)];
        data = content(c.rel, c.size).substr(0, n.flushed);
      } else {
        data = m.textIn(id, s);
      }
      // The windows file names camera folders by their path: the recovery's tree is elsewhere.
      if (rel == windows) data = rekeyed(data, top + "/record/", realOf(r.path) + "/record/");
      writeFile(r / rel, data);
      if (n.chunk >= 0 && chunks[static_cast<size_t>(n.chunk)].mtime != 0) {
        testsupport::setMtime(r / rel, chunks[static_cast<size_t>(n.chunk)].mtime);
      }
    });
    std::set<std::string> movedInto;
    for (int pass = 0; pass < 10; ++pass) {
      V env = {"PATH=" + tools};
      env.insert(env.end(), passEnv.begin(), passEnv.end());
      if (!windows.empty()) env.push_back("CAMSWEEP_WINDOWS=" + (r / windows));
      auto got = testsupport::runPass({"record"}, env, r.path);
      ASSERT_EQ(got.proc.exitCode, 0) << where << "\n" << got.proc.err;
      for (const std::string& line : got.messages) {
        size_t to = line.find(" to ");
        if (to != std::string::npos)
          movedInto.insert(line.substr(to + 4, line.rfind('/') - to - 4));
      }
      if (got.messages.empty()) break;
    }
    for (const Chunk& c : chunks) {
      const std::string want = content(c.rel, c.size);
      EXPECT_TRUE(readFile(r / ("record/" + c.rel)) == want ||
                  readFile(r / ("movement/" + c.rel)) == want)
          << c.rel << " lost by the recovery of " << where;
    }
    for (const Saved& k : saved) {
      EXPECT_TRUE(savedWhole(k,
                             [&](const std::string& dir, auto&& each) {
                               for (const std::string& f : testsupport::listTree(r / dir))
                                 each(readFile(r / (dir + "/" + f)));
                             }))
          << "the saved copy movement/" << k.rel << " lost by the recovery of " << where;
    }
    for (const std::string& f : testsupport::listTree(r / "movement")) {
      if (f.find(".camsweep-") == std::string::npos) continue;
      EXPECT_EQ(movedInto.count("movement/" + f.substr(0, f.rfind('/'))), 0u)
          << "temporary " << f << " stays after a move into its folder, recovering " << where;
    }
  }

  void checkAll(const std::vector<Call>& calls, size_t recoveries) {
    ASSERT_FALSE(calls.empty());
    Outcome sound = explore(calls, true);
    ASSERT_FALSE(HasFatalFailure());
    // The model followed the record: its tree is the one the passes left.
    V real;
    for (const std::string& f : testsupport::listTree(top)) {
      if (f.rfind("bin/", 0) == 0) continue;
      struct stat st;
      ASSERT_EQ(stat((top + "/" + f).c_str(), &st), 0);
      real.push_back(f + " " + std::to_string(st.st_size));
    }
    std::sort(real.begin(), real.end());
    EXPECT_EQ(finalTree, real);
    EXPECT_EQ(sound.losing, 0u) << "first: " << sound.firstLoss;
    std::printf("%zu calls, %zu crash states, %zu of them distinct and recovered\n", calls.size(),
                sound.states, std::min(recoveries, sound.distinct.size()));
    // In no state is a window read that no pass kept (a gone line is not a window).
    for (const auto& [tree, at] : sound.distinct) {
      if (windowsKept.empty()) break;
      const Model m = explore0(calls, at.second);
      const int id = m.lookup(windows, at.first);
      std::string read;
      for (const std::string& line : testsupport::lines(id < 0 ? "" : m.textIn(id, at.first))) {
        std::string rest;
        if (testsupport::windowsCheckHolds(line, &rest) && !rest.starts_with("gone ") &&
            windowsKept.count(rest) == 0)
          read = rest;
      }
      ASSERT_EQ(read, "") << "the state after call " << at.second << " reads a window not kept";
    }
    // Every distinct state where there are few; evenly spread over them where there are many.
    size_t step = std::max<size_t>(1, sound.distinct.size() / recoveries), i = 0;
    for (const auto& [tree, at] : sound.distinct) {
      if (i++ % step != 0) continue;
      recover(explore0(calls, at.second), at.first,
              "the state after call " + std::to_string(at.second));
      if (HasFailure()) return;
    }
    Outcome unflushed = explore(calls, false);
    EXPECT_GT(unflushed.losing, 0u) << "without its flushes the record loses nothing";
    std::printf("without the flushes: %zu of %zu crash states lose a chunk (first: %s)\n",
                unflushed.losing, unflushed.states, unflushed.firstLoss.c_str());
  }

  // The model after the first `k` calls.
  Model explore0(const std::vector<Call>& calls, size_t k) {
    Model model = start;
    for (size_t i = 0; i < k; ++i) model.apply(calls[i]);
    return model;
  }

  // The trees as they stand before the passes, all on stable storage.
  void snapshot() {
    start = Model(top, true);
    for (const auto& d : {"record", "movement", "state"}) start.load(d, chunkIndex());
  }

  TempDir t;
  std::string top, tools;
  std::vector<Chunk> chunks;
  std::string windows;  // the windows file below the top folder, when the passes keep one
  // The windows ("TIME PATH") that passes keep, when each state is to be checked for them.
  std::set<std::string> windowsKept;
  V passEnv;  // the passes' opt-ins beside the windows
  std::vector<Saved> saved;
  Model start{"", true};
  V finalTree;
};

// A fresh movement tree: the moves make movement/ and the camera folders in it.
TEST_F(CrashStateTest, MovesThatMakeTheirFolders) {
  for (int i = 1; i <= 5; ++i) add("a/c" + std::to_string(i) + ".jpg", 9000 + 1000 * i);
  for (int i = 1; i <= 4; ++i) add("b/c" + std::to_string(i) + ".jpg", 70000 + i);
  snapshot();
  checkAll(tracedPasses({}), 200);
}

// Copies that replace an earlier copy, and a movement folder that can be written but not read,
// whose entries only a sync of the file system makes durable; run as an unprivileged user.
TEST_F(CrashStateTest, ReplacedCopiesAndTheSyncfsFallback) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to run the passes as another user";
  for (int i = 1; i <= 4; ++i) add("old/o" + std::to_string(i) + ".jpg", 5000 + i);
  for (int i = 1; i <= 4; ++i) add("locked/l" + std::to_string(i) + ".jpg", 6000 + i);
  writeFile(top + "/movement/old/o1.jpg", "an earlier copy of o1");
  writeFile(top + "/movement/old/o2.jpg", "an earlier copy of o2");
  testsupport::makeDirs(top + "/movement/locked");
  auto own = testsupport::runProcess({"/bin/chown", "-R", "65534:65534", top});
  ASSERT_EQ(own.exitCode, 0) << own.err;
  chmod((top + "/movement/locked").c_str(), 0333);
  snapshot();
  auto calls =
      tracedPasses({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  chmod((top + "/movement/locked").c_str(), 0755);
  size_t syncs =
      std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.name == "syncfs"; });
  EXPECT_GE(syncs, 2u) << "the moves into the unreadable folder did not sync the file system";
  checkAll(calls, 200);
}

// Chunk names that a camera without a battery clock uses again after a reboot, with
// CAMSWEEP_KEEP_BOTH: the saved copy of other bytes is renamed beside the new one before the
// new one takes its name, and one with the same bytes (a move made again) is replaced. In every
// crash state the earlier copy and the chunk are both whole.
TEST_F(CrashStateTest, ReusedNamesKeepBothCopies) {
  for (int i = 1; i <= 5; ++i) add("reuse/r" + std::to_string(i) + ".jpg", 7000 + i);
  for (const char* r : {"reuse/r1.jpg", "reuse/r3.jpg"}) {
    saved.push_back({r, std::string("the copy saved before the reboot as ") + r});
    writeFile(top + "/movement/" + r, saved.back().content);
  }
  saved.push_back({"reuse/r1.earlier-1.jpg", "the copy saved before the reboot before that"});
  writeFile(top + "/movement/reuse/r1.earlier-1.jpg", saved.back().content);
  writeFile(top + "/movement/reuse/r2.jpg", content("reuse/r2.jpg", 7002));
  passEnv = {"CAMSWEEP_KEEP_BOTH=1"};
  snapshot();
  auto calls = tracedPasses({});
  EXPECT_EQ(readFile(top + "/movement/reuse/r1.earlier-2.jpg"), saved[0].content);
  EXPECT_EQ(readFile(top + "/movement/reuse/r3.earlier-1.jpg"), saved[1].content);
  EXPECT_FALSE(testsupport::exists(top + "/movement/reuse/r2.earlier-1.jpg"));
  checkAll(calls, 200);
}

// Windows kept between passes: only the first chunk shows movement, and the window saves the
// rest. In every crash state the window is on stable storage before its chunk leaves the
// recording tree, so that no recovery pass deletes a chunk in it.
TEST_F(CrashStateTest, WindowsKeptBetweenPasses) {
  testsupport::writeScript(
      tools, "compare", "case \"$5\" in */w1.jpg) printf 99 >&2;; *) printf 0 >&2;; esac\nexit 1");
  for (int i = 1; i <= 6; ++i) {
    const std::string rel = "w/w" + std::to_string(i) + ".jpg";
    add(rel, 4000 + i);
    chunks.back().mtime = 1'000'000 + i;
    testsupport::setMtime(top + "/record/" + rel, chunks.back().mtime);
  }
  testsupport::makeDirs(top + "/state");
  windows = "state/windows";
  snapshot();
  auto calls = tracedPasses({});
  EXPECT_EQ(
      readFile(top + "/state/windows"),
      "camsweep windows 3\n" + testsupport::windowsLine("1000001.000000000 " + top + "/record/w"));
  checkAll(calls, 200);
}

// A window kept in a file whose tail is a line cut short: cam10's, just after ".../cam1", older
// than cam1's own window. The first pass takes the tail off before it adds a's line, and ends
// deleting a3 (outside a's window; not one of the chunks followed); the next reads the file
// afresh for cam1. In no crash state is the cut line read as cam1's window, and the passes save
// every chunk of cam1, all inside its own window and outside the cut line's.
TEST_F(CrashStateTest, AWindowKeptAfterACutLine) {
  testsupport::writeScript(
      tools, "compare", "case \"$5\" in */a1.jpg) printf 99 >&2;; *) printf 0 >&2;; esac\nexit 1");
  auto chunkAt = [&](const std::string& rel, long long mtime) {
    add(rel, 3000 + chunks.size());
    chunks.back().mtime = mtime;
    testsupport::setMtime(top + "/record/" + rel, mtime);
  };
  chunkAt("a/a1.jpg", 2'000'001);
  chunkAt("a/a2.jpg", 2'000'002);
  writeFile(top + "/record/a/a3.jpg", "a3");
  testsupport::setMtime(top + "/record/a/a3.jpg", 2'100'000);
  chunkAt("a/a4.jpg", 2'100'001);
  chunkAt("a/a5.jpg", 2'100'002);
  for (int i = 1; i <= 4; ++i) chunkAt("cam1/c" + std::to_string(i) + ".jpg", 1'000'190 + 10 * i);
  const std::string own = "1000100.000000000 " + top + "/record/cam1";
  const std::string cam10 = testsupport::windowsLine("1000000.000000000 " + top + "/record/cam10");
  const std::string whole = "camsweep windows 3\n" + testsupport::windowsLine(own);
  writeFile(top + "/state/windows", whole + cam10.substr(0, cam10.find("/cam10") + 5));
  windows = "state/windows";
  const std::string kept = "2000001.000000000 " + top + "/record/a";
  windowsKept = {own, kept};
  snapshot();
  auto calls = tracedPasses({});
  EXPECT_EQ(readFile(top + "/state/windows"), whole + testsupport::windowsLine(kept));
  EXPECT_EQ(testsupport::listTree(top + "/record/cam1"), (V{"c3.jpg", "c4.jpg"}))
      << "c1 and c2 are saved";
  checkAll(calls, 200);
}

// The gone lines of a windows file: w's window is the first of a camera new to a file past its
// bound, so the folders of the root are looked up as it is kept.
class CrashStateGoneLinesTest : public CrashStateTest {
 protected:
  void SetUp() override {
    CrashStateTest::SetUp();
    if (IsSkipped()) return;
    testsupport::writeScript(
        tools, "compare",
        "case \"$5\" in */w1.jpg) printf 99 >&2;; *) printf 0 >&2;; esac\nexit 1");
    for (int i = 1; i <= 4; ++i) {
      const std::string rel = "w/w" + std::to_string(i) + ".jpg";
      add(rel, 4000 + i);
      chunks.back().mtime = 1'000'000 + i;
      testsupport::setMtime(top + "/record/" + rel, chunks.back().mtime);
    }
    add("b/b1.jpg", 3000);  // b is there
    testsupport::makeDirs(top + "/state");
    windows = "state/windows";
    windowsKept.insert(wWindow());
  }

  std::string wWindow() const { return "1000001.000000000 " + top + "/record/w"; }

  // A window line of `cam` and the window it holds, kept.
  std::string window(const std::string& at, const std::string& cam) {
    windowsKept.insert(at + " " + top + "/record/" + cam);
    return testsupport::windowsLine(at + " " + top + "/record/" + cam);
  }

  // The lines of the file after the passes, and whether one is a gone line of `cam`.
  V linesAfter() const { return testsupport::lines(readFile(top + "/" + windows)); }
  bool goneLineOf(const std::string& line, const std::string& cam) const {
    std::string rest;
    return testsupport::windowsCheckHolds(line, &rest) && rest.starts_with("gone ") &&
           rest.ends_with(" " + top + "/record/" + cam);
  }
};

// Appended: w's line, in the same write a gone line for each of g0, g1 and g2, which are gone
// (64 lines of theirs before), and b's window again, since a gone line says b was seen gone and it
// is there. In every crash state w's window is on stable storage before w1 leaves the recording
// tree, no gone line is read as a window, and the recovery passes lose nothing.
TEST_F(CrashStateGoneLinesTest, AddedWithTheWindowOfACameraNewToTheFile) {
  std::string text = "camsweep windows 3\n";
  for (int i = 0; i < 64; ++i) {
    text += window(std::to_string(100 + i) + ".000000000", "g" + std::to_string(i % 3));
  }
  const std::string b = window("7.000000000", "b");
  text += b + testsupport::windowsLine("gone 1000.000000000 " + top + "/record/b");
  writeFile(top + "/state/windows", text);
  snapshot();
  auto calls = tracedPasses({});
  const V before = testsupport::lines(text), after = linesAfter();
  ASSERT_EQ(after.size(), before.size() + 5) << readFile(top + "/" + windows);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "only added to";
  EXPECT_EQ(after[before.size()] + "\n", testsupport::windowsLine(wWindow()));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(goneLineOf(after[before.size() + 1 + i], "g" + std::to_string(i)));
  EXPECT_EQ(after.back() + "\n", b) << "b's window stated again";
  checkAll(calls, 200);
}

// Written anew: the 70 folders seen gone long ago (their gone lines from 1970) are left out, y,
// seen gone ten minutes ago, keeps its window and gone line, g, gone, has its gone line from now,
// and b, there, has none. In every crash state the file is the old one or the new one, w's window
// is on stable storage before w1 leaves the recording tree, and the recovery passes lose nothing.
TEST_F(CrashStateGoneLinesTest, WrittenAnewWithoutTheFoldersGoneLong) {
  std::string text = "camsweep windows 3\n";
  for (int i = 0; i < 70; ++i) {
    const std::string cam = "o" + std::to_string(i);
    text += window("5.000000000", cam) +
            testsupport::windowsLine("gone 1000.000000000 " + top + "/record/" + cam);
  }
  const std::string y = window("8.000000000", "y");
  const std::string yGone = testsupport::windowsLine("gone " + std::to_string(time(nullptr) - 600) +
                                                     ".000000000 " + top + "/record/y");
  const std::string b = window("7.000000000", "b"), g = window("9.000000000", "g");
  text += y + yGone + b + testsupport::windowsLine("gone 1000.000000000 " + top + "/record/b") + g;
  writeFile(top + "/state/windows", text);
  snapshot();
  auto calls = tracedPasses({});
  const V after = linesAfter();
  ASSERT_EQ(after.size(), 7u) << readFile(top + "/" + windows);
  EXPECT_EQ(after[0], "camsweep windows 3");
  EXPECT_EQ(after[1] + "\n", b);
  EXPECT_EQ(after[2] + "\n", g);
  EXPECT_TRUE(goneLineOf(after[3], "g")) << after[3];
  EXPECT_EQ(after[4] + "\n", testsupport::windowsLine(wWindow()));
  EXPECT_EQ(after[5] + "\n", y);
  EXPECT_EQ(after[6] + "\n", yGone);
  checkAll(calls, 200);
}

}  // namespace
}  // namespace camsweep
