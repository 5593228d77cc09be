#include "sweep/engine_ahead.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/clock.h"
#include "base/fingerprint.h"
#include "base/log.h"
#include "base/path.h"
#include "base/run.h"

namespace camsweep {
namespace {

bool alive(const EngineWorker& k) {
  return k.child.pid > 0 && !k.child.reaped;
}

// Ends the worker, should it still run, and frees its place; a slot stays with the place.
void endWorker(EngineWorker& k) {
  if (alive(k)) {
    killGroup(k.child);
    (void)reapChild(k.child);  // the kill ends it: nothing else to wait for
  }
  ByteLock slot = std::move(k.slot);
  k = EngineWorker{};
  k.slot = std::move(slot);
}

// No worker can be had: the tools judge from now on, and the log says why once.
void giveUp(EngineAhead& e, const std::string& why) {
  if (e.broken) return;
  e.broken = true;
  logLine({"the comparison engine is not used:", why});
}

// A worker killed or dead with pairs sent to it: the one under way goes to the tools; the rest
// are forgotten, to be offered again.
void lose(EngineAhead& e, EngineWorker& k) {
  for (size_t i = 0; i < k.queue.size(); ++i) {
    auto it = e.pairs.find(k.queue[i]);
    if (it == e.pairs.end()) continue;
    if (i == 0) {
      it->second.toTools = true;
    } else {
      e.pairs.erase(it);
    }
  }
  endWorker(k);
}

Status startWorkerProgram(CancelToken& ctx, const EngineAhead& e, EngineWorker& k) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return fail(errorf("socketpair: %w", sysError(errno)));
  }
  Fd ours(sv[0]);
  const Fd theirs(sv[1]);
  const std::vector<std::string> args{"--pairs=" + std::to_string(e.recycleAfter)};
  auto child = startJoined(
      e.program, "camsweep-engine", args,
      ChildOptions{
          .mask = &ctx.childMask, .fd3 = theirs.get(), .folderFd = -1, .env = {}, .pidfd = true});
  if (!child) return fail(child.error());
  endWorker(k);
  k.child = std::move(*child);
  k.child.limit = 4096;  // its words are read only when it ends before it answers
  k.sock = std::move(ours);
  return {};
}

// A place for a new worker: one of the pass's own while it has fewer than `workers`, else one
// in a slot taken now; null when there is none.
EngineWorker* newPlace(EngineAhead& e) {
  std::vector<off_t> slots;
  for (const auto& k : e.pool) {
    if (k.slot.fd >= 0) slots.push_back(k.slot.at);
  }
  if (static_cast<int>(e.pool.size() - slots.size()) < e.workers) return &e.pool.emplace_back();
  ByteLock slot = takeSlot(e.slots, slots);
  if (slot.fd < 0) return nullptr;
  EngineWorker& k = e.pool.emplace_back();
  k.slot = std::move(slot);
  return &k;
}

// The worker for the pair whose chunk is `a`: the one whose chain ends with `a`, else one with
// nothing to do, else a place where a worker can be started; null when every one is busy.
EngineWorker* pick(EngineAhead& e, const std::string& a) {
  auto fresh = [&](const EngineWorker& k) { return alive(k) && k.sent < e.recycleAfter; };
  const size_t places = static_cast<size_t>(e.workers) +
                        (e.slots.fd.valid() ? static_cast<size_t>(e.slots.count) : 0);
  const size_t chain = std::clamp<size_t>((e.waiting + places - 1) / places, 1, e.chain);
  for (auto& k : e.pool) {
    if (fresh(k) && k.tail == a && k.queue.size() < chain) return &k;
  }
  for (auto& k : e.pool) {
    if (fresh(k) && k.queue.empty()) return &k;
  }
  for (auto& k : e.pool) {
    if (!fresh(k) && k.queue.empty()) return &k;
  }
  return newPlace(e);
}

void answer(EngineAhead& e, EngineWorker& k, EngineReply r) {
  if (k.queue.empty()) return;  // a reply to nothing asked: the worker's end follows
  auto it = e.pairs.find(k.queue.front());
  k.queue.pop_front();
  k.headSince = monotonicSeconds();
  if (it == e.pairs.end()) return;  // forgotten meanwhile
  it->second.answered = true;
  it->second.reply = std::move(r);
}

// The first line of `text`, its control characters escaped, at most 200 bytes of it.
std::string firstLine(const std::string& text) {
  const std::string line = text.substr(0, std::min(text.find('\n'), size_t{200}));
  return escapeControls(line);
}

// A worker that ended: lost with pairs under way; unusable when it ended by itself, with a
// failure of its own, before it answered anything (it cannot start its engine here).
void ended(EngineAhead& e, EngineWorker& k) {
  takeInAvailable(k.child);  // what it wrote before its end, which the wait may not have read
  const long answered = k.sent - static_cast<long>(k.queue.size());
  const bool own = k.child.ended && k.child.end.exited && k.child.end.code != 0;
  const std::string how = k.child.ended ? statusError(k.child.end).text : "";
  if (!k.queue.empty()) lose(e, k);
  endWorker(k);
  if (own && answered == 0) {
    // Its own words say why (a limit refused, the library not started): the person who reads
    // the line needs them.
    const std::string said = firstLine(k.child.out);
    giveUp(e, "camsweep-engine ended with " + how + (said.empty() ? "" : ": " + said));
  }
}

void takeIn(EngineAhead& e, EngineWorker& k) {
  if (k.child.waitErr != 0) {
    lose(e, k);
    return;
  }
  // What a worker writes is its own diagnosis, not the pass's: kept only while it has answered
  // nothing, for the line that says why it could not be used.
  if (k.sent > static_cast<long>(k.queue.size())) k.child.out.clear();
  bool closed = false;
  for (;;) {
    auto r = takeReply(k.sock.get(), closed);
    if (!r) {
      lose(e, k);
      return;
    }
    std::optional<EngineReply>& reply = *r;
    if (!reply.has_value()) break;
    answer(e, k, std::move(*reply));
  }
  // A worker that closed its end has nothing more to say: it is ended as one that has ended.
  if (closed || k.child.ended) {
    ended(e, k);
    return;
  }
  if (!k.queue.empty() && monotonicSeconds() - k.headSince > e.pairSeconds) lose(e, k);
}

// The living workers, their sockets beside them, and the interrupt's descriptor (when the token
// has one): an interrupt ends the wait.
ChildSet workersSet(CancelToken* ctx, EngineAhead& e) {
  ChildSet set;
  if (ctx != nullptr) (void)addOwn(set, ctx->signalFd.get());
  for (auto& k : e.pool) {
    if (!alive(k)) continue;
    set.children.push_back(&k.child);
    (void)addOwn(set, k.sock.get());
  }
  return set;
}

// Waits for any worker's reply or end, a time bound, or the interrupt. A wait that fails is
// only an earlier look.
void waitEngine(CancelToken& ctx, EngineAhead& e) {
  double soonest = -1;
  const double now = monotonicSeconds();
  for (const auto& k : e.pool) {
    if (!alive(k) || k.queue.empty()) continue;
    const double left = std::max(0.0, k.headSince + e.pairSeconds - now);
    soonest = soonest < 0 ? left : std::min(soonest, left);
  }
  // A pair waits for a worker: a slot is looked for again at the tick.
  if (e.starved && e.slots.fd.valid()) {
    soonest = soonest < 0 ? kSlotTick : std::min(soonest, kSlotTick);
  }
  ChildSet set = workersSet(&ctx, e);
  // A little past the bound, so that the worker is found past it.
  (void)waitChildren(set, soonest < 0 ? -1 : soonest + 0.001);
}

// Whether a worker has the pair to answer.
bool awaited(const EngineAhead& e, const std::pair<std::string, std::string>& key) {
  return std::any_of(e.pool.begin(), e.pool.end(), [&](const EngineWorker& k) {
    return alive(k) && std::find(k.queue.begin(), k.queue.end(), key) != k.queue.end();
  });
}

// The folder open as `camFd` as the workers get it: a descriptor of the folder's own, not the one
// the pass holds, so that the folder's lock stays with the pass alone, whatever becomes of a
// worker; opened once for the folder, since each opening asks a shared file system's server.
// -1 where it cannot be opened.
int workersFolder(EngineAhead& e, int camFd) {
  struct stat st;
  if (::fstat(camFd, &st) != 0) return -1;
  if (e.folder.valid() && e.folderDev == st.st_dev && e.folderIno == st.st_ino) {
    return e.folder.get();
  }
  e.folder = Fd(::openat(camFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  e.folderDev = st.st_dev;
  e.folderIno = st.st_ino;
  return e.folder.get();
}

// Whether both chunks are still the files the worker decoded.
bool stillDecoded(int camFd, const std::string& a, const std::string& b, const EngineReply& r) {
  auto x = fingerprintAt(camFd, baseName(a), a);
  if (!x || !sameFingerprint(*x, r.a)) return false;
  auto y = fingerprintAt(camFd, baseName(b), b);
  return y && sameFingerprint(*y, r.b);
}

}  // namespace

bool engineOn(const EngineAhead& e) {
  return !e.program.empty() && !e.broken;
}

bool engineHas(const EngineAhead& e, const std::string& a, const std::string& b) {
  return e.pairs.contains({a, b});
}

bool offerPair(CancelToken& ctx, EngineAhead& e, int camFd, const std::string& a,
               const std::string& b) {
  if (!engineOn(e) || isCancelled(ctx)) return false;
  EngineWorker* k = pick(e, a);
  e.starved = k == nullptr;
  if (k == nullptr) return false;
  if (!alive(*k) || k->sent >= e.recycleAfter) {
    lose(e, *k);
    if (auto started = startWorkerProgram(ctx, e, *k); !started) {
      giveUp(e, started.error().text);
      return false;
    }
  }
  const int folder = workersFolder(e, camFd);
  if (folder < 0) return false;  // the pass meets the trouble itself
  if (auto sent = sendRequest(k->sock.get(), folder, baseName(a), baseName(b)); !sent) {
    lose(e, *k);
    return false;
  }
  if (k->queue.empty()) k->headSince = monotonicSeconds();
  k->queue.emplace_back(a, b);
  ++k->sent;
  k->tail = b;
  e.pairs[{a, b}] = EnginePair{};
  return true;
}

void stepEngine(EngineAhead& e) {
  ChildSet set = workersSet(nullptr, e);
  if (!set.children.empty()) (void)waitChildren(set, 0);  // only looks; a failure: the next look
  for (auto& k : e.pool) {
    if (alive(k)) takeIn(e, k);
  }
}

void letSlotsGo(EngineAhead& e) {
  auto idle = [](const EngineWorker& k) { return k.slot.fd >= 0 && k.queue.empty(); };
  for (auto& k : e.pool) {
    if (idle(k)) endWorker(k);
  }
  std::erase_if(e.pool, idle);  // each place's slot let go with it
}

std::optional<Result<bool>> engineJudge(CancelToken& ctx, EngineAhead& e, int camFd,
                                        const std::string& a, const std::string& b,
                                        TestProgress* at, const std::function<void()>& topUp) {
  const auto key = std::make_pair(a, b);
  // After each wait the pairs ahead are topped up, and what that took in looked at before the
  // next wait.
  bool toppedUp = false;
  for (;;) {
    stepEngine(e);
    auto it = e.pairs.find(key);
    if (it == e.pairs.end()) return std::nullopt;
    if (it->second.answered || it->second.toTools) break;
    // The tools then refuse to start, as they do for any test once interrupted.
    if (isCancelled(ctx) || !awaited(e, key)) {
      e.pairs.erase(it);
      return std::nullopt;
    }
    if (topUp && !toppedUp) {
      topUp();
      toppedUp = true;
      continue;
    }
    toppedUp = false;
    waitEngine(ctx, e);
  }
  auto it = e.pairs.find(key);
  const EnginePair p = std::move(it->second);
  e.pairs.erase(it);
  if (p.toTools || !p.reply.stands || !stillDecoded(camFd, a, b, p.reply)) {
    return std::nullopt;
  }
  TestProgress local;
  TestProgress& t = at != nullptr ? *at : local;
  t = TestProgress{};
  t.compareOutput = p.reply.count;
  auto judged = verdictFrom(Status{}, p.reply.pixels, t);
  if (!judged) return std::nullopt;
  return Result<bool>(judged->movement);
}

void forgetPairs(EngineAhead& e) {
  e.pairs.clear();
}

void stopEngine(EngineAhead& e) {
  for (auto& k : e.pool) endWorker(k);
  e.pool.clear();
  e.pairs.clear();
}

}  // namespace camsweep
