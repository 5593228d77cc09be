// The crash-state tests' model of a file system: what the strace record of a pass leaves, with
// what a crash after any of its calls may undo.
#pragma once

#include "cmd/crash_trace.h"

namespace camsweep::crashstate {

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

}  // namespace camsweep::crashstate
