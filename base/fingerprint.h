// What a file is, told apart cheaply: its identity, size and times, and a hash of its bytes read
// through a descriptor. The times alone miss a change made through a shared mapping to a page
// that is dirty already (neither the modification nor the change time moves); the hash sees it.
// The hash is no cryptographic one: it tells an accidental change from none, never a change
// made on purpose to look like none.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace camsweep {

// Files larger than this are told apart by identity, size and times only: reading them whole,
// several times a pair, would cost more than it is worth next to the tools.
constexpr off_t kFingerprintBound = off_t{64} << 20;

// A 64-bit FNV-1a over the bytes taken eight at a time as little-endian words, dealt in turn to
// four lanes (four multiplications at once: the reading costs as much as the hash), the lanes
// then mixed in order, the last word filled out with zeros, and the length mixed in at the end.
// A change within one word always changes the hash (each step is a bijection of the state),
// whatever the length.
struct ContentHash {
  static constexpr uint64_t kBasis = 14695981039346656037ULL;
  std::array<uint64_t, 4> lanes = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
  uint64_t words = 0;      // the words mixed so far: the next goes to lane `words % 4`
  uint64_t tail = 0;       // the bytes of a word not yet complete
  unsigned tailBytes = 0;  // how many of them
  uint64_t length = 0;
};
void hashAdd(ContentHash& h, const unsigned char* bytes, size_t n);
[[nodiscard]] uint64_t hashEnd(const ContentHash& h);
[[nodiscard]] uint64_t contentHash(std::string_view bytes);

struct Fingerprint {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool hashed = false;  // false: not a regular file, or one larger than the bound
  uint64_t hash = 0;
};

[[nodiscard]] bool sameFingerprint(const Fingerprint& x, const Fingerprint& y);

// The fingerprint of the entry `name` of the folder open as `dirFd`, links followed as the
// tools follow them; `path` names it in errors. Only a regular file is opened (never blocking,
// never taking a terminal) and read, up to `bound` bytes; a larger one, or a file of another
// kind, has its status only.
Result<Fingerprint> fingerprintAt(int dirFd, const std::string& name, const std::string& path,
                                  off_t bound = kFingerprintBound);

}  // namespace camsweep
