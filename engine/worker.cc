// camsweep-engine: a comparison worker of the service's passes. It decodes and counts with the
// engine, in a process of its own, and never moves or deletes anything: a pass (sweep/
// engine_ahead.h) starts it with a socket as its descriptor 3 (base/enginewire.h), sends it
// pairs of names with the camera folder's descriptor, and reads its replies. It opens the two
// names beneath that folder without following a link, keeps the successor decoded for the next
// pair of a chain, and ends after --pairs=N replies or at the end of the stream, so that what
// the library holds is given back by a new worker.
//
// Its memory is bounded by RLIMIT_AS beside the library's own limits (engine.h); its time per
// pair is bounded by the pass, which kills it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/enginewire.h"
#include "base/log.h"
#include "engine/engine.h"

namespace camsweep::engine {
namespace {

// The worker's address space: the library's pixel caches (memory and map limits) and what it
// holds beside them, with room to spare; a decoder that wants more ends the worker, not the box.
constexpr rlim_t kAddressSpace = rlim_t{1536} << 20;
constexpr long kDefaultPairs = 500;
constexpr int kSocket = 3;

// The chunk kept decoded: the successor of the pair before, in the folder of that pair.
struct Kept {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  std::optional<Decoded> decoded;
};

// For the tests of the pass's handling of a worker that hangs or dies on a chunk: the names in
// CAMSWEEP_ENGINE_TEST_HANG and CAMSWEEP_ENGINE_TEST_DIE. Never set outside the tests.
void testSeam(const std::string& name) {
  const char* hang = std::getenv("CAMSWEEP_ENGINE_TEST_HANG");
  if (hang != nullptr && name == hang) {
    for (;;) ::pause();
  }
  const char* die = std::getenv("CAMSWEEP_ENGINE_TEST_DIE");
  if (die != nullptr && name == die) (void)::raise(SIGKILL);
}

Result<Decoded> decodeNamed(int folder, const std::string& name) {
  testSeam(name);
  return decodeChunkAt(folder, name);
}

// The chunk `name` of the folder open as `folder` (its status `st`): the one kept when it is
// that chunk, else decoded now. Nothing is kept after.
Result<Decoded> firstOfPair(Kept& kept, int folder, const struct stat& st,
                            const std::string& name) {
  std::optional<Decoded> prior = std::move(kept.decoded);
  kept.decoded.reset();
  if (prior.has_value() && kept.dev == st.st_dev && kept.ino == st.st_ino && kept.name == name) {
    return std::move(*prior);
  }
  return decodeNamed(folder, name);
}

// The reply for the pair `a` and `b` decoded.
Result<EngineReply> judged(const Decoded& a, const Decoded& b) {
  EngineReply r;
  r.a = a.file;
  r.b = b.file;
  if (!a.usable() || !b.usable()) {
    r.reason = std::string(reasonName(a.usable() ? b.reason : a.reason));
    r.stands = false;
    return r;
  }
  r.pixels = a.pixels;
  auto counted = countChanged(a, b);
  if (!counted) return fail(counted.error());
  r.reason = std::string(reasonName(counted->reason));
  r.stands = counted->usable();
  if (r.stands) r.count = counted->text;
  return r;
}

Status serve(long pairs) {
  Kept kept;
  for (long n = 0; n < pairs; ++n) {
    auto req = receiveRequest(kSocket);
    if (!req) return fail(req.error());
    std::optional<EngineRequest>& asked = *req;
    if (!asked.has_value()) return {};
    const EngineRequest& q = *asked;
    struct stat folder {};
    if (::fstat(q.folder.get(), &folder) != 0) return fail(errorf("fstat: %w", sysError(errno)));
    auto a = firstOfPair(kept, q.folder.get(), folder, q.a);
    if (!a) return fail(a.error());
    auto b = decodeNamed(q.folder.get(), q.b);
    if (!b) return fail(b.error());
    auto reply = judged(*a, *b);
    if (!reply) return fail(reply.error());
    if (auto sent = sendReply(kSocket, *reply); !sent) return sent;
    kept = Kept{.dev = folder.st_dev, .ino = folder.st_ino, .name = q.b, .decoded = std::move(*b)};
  }
  return {};
}

Result<long> pairsOf(int argc, char** argv) {
  long pairs = kDefaultPairs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kPairs = "--pairs=";
    if (!arg.starts_with(kPairs)) return fail(newError("unknown argument"));
    const std::string_view v = arg.substr(kPairs.size());
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pairs);
    if (ec != std::errc() || end != v.data() + v.size() || pairs < 1) {
      return fail(newError("--pairs: not a whole number above 0"));
    }
  }
  return pairs;
}

int run(int argc, char** argv) {
  auto pairs = pairsOf(argc, argv);
  if (!pairs) {
    (void)writeAll(STDERR_FILENO, "camsweep-engine: " + pairs.error().text + "\n");
    return 2;
  }
#ifndef CAMSWEEP_SANITIZED
  // The sanitizers' shadow memory cannot live within this bound.
  const struct rlimit as { kAddressSpace, kAddressSpace };
  if (::setrlimit(RLIMIT_AS, &as) != 0) {
    (void)writeAll(STDERR_FILENO, "camsweep-engine: setrlimit: " + sysError(errno).text + "\n");
    return 2;
  }
#endif
  if (auto started = startEngine(); !started) {
    (void)writeAll(STDERR_FILENO, "camsweep-engine: " + started.error().text + "\n");
    return 2;
  }
  if (auto served = serve(*pairs); !served) {
    (void)writeAll(STDERR_FILENO, "camsweep-engine: " + served.error().text + "\n");
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace camsweep::engine

int main(int argc, char** argv) {
  return camsweep::engine::run(argc, argv);
}
