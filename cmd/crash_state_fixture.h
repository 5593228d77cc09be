// The crash-state tests' fixture: a tree of chunks, the passes run under strace, and every
// state a crash may leave built from the record and checked.
#pragma once

#include "cmd/crash_model.h"

namespace camsweep::crashstate {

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

}  // namespace camsweep::crashstate
