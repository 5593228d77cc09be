#include "base/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace camsweep {
namespace {

constexpr uint64_t kPrime = 1099511628211ULL;
constexpr size_t kWord = sizeof(uint64_t);
// What is read at a time, into a buffer on the stack.
constexpr size_t kReadBuffer = size_t{64} << 10;
constexpr size_t kLanes = std::tuple_size_v<decltype(ContentHash::lanes)>;

// A word of the bytes, read little-endian as the tail is built, so that the hash of the same
// bytes does not depend on how the reads cut them.
uint64_t load(const unsigned char* bytes) {
  uint64_t w = 0;
  std::memcpy(&w, bytes, kWord);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

void mix(uint64_t& state, uint64_t word) {
  state ^= word;
  state *= kPrime;
}

bool sameTime(const struct timespec& x, const struct timespec& y) {
  return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
}

Fingerprint statusOf(const struct stat& st) {
  Fingerprint f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  f.ctime = st.st_ctim;
  return f;
}

}  // namespace

void hashAdd(ContentHash& h, const unsigned char* bytes, size_t n) {
  h.length += n;
  auto mixWord = [&h](uint64_t w) { mix(h.lanes[h.words++ % kLanes], w); };
  // A word begun by the last call is completed first.
  while (n > 0 && h.tailBytes > 0) {
    h.tail |= uint64_t{*bytes++} << (8 * h.tailBytes);
    --n;
    if (++h.tailBytes == kWord) {
      mixWord(h.tail);
      h.tail = 0;
      h.tailBytes = 0;
    }
  }
  for (; n >= kWord && h.words % kLanes != 0; n -= kWord, bytes += kWord) mixWord(load(bytes));
  for (; n >= kLanes * kWord; n -= kLanes * kWord, bytes += kLanes * kWord) {
    for (size_t l = 0; l < kLanes; ++l) mix(h.lanes[l], load(bytes + l * kWord));
    h.words += kLanes;
  }
  for (; n >= kWord; n -= kWord, bytes += kWord) mixWord(load(bytes));
  for (; n > 0; --n) h.tail |= uint64_t{*bytes++} << (8 * h.tailBytes++);
}

uint64_t hashEnd(const ContentHash& h) {
  uint64_t state = h.lanes[0];
  for (size_t l = 1; l < kLanes; ++l) mix(state, h.lanes[l]);
  if (h.tailBytes > 0) mix(state, h.tail);
  mix(state, h.length);
  return state;
}

uint64_t contentHash(std::string_view bytes) {
  ContentHash h;
  hashAdd(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hashEnd(h);
}

bool sameFingerprint(const Fingerprint& x, const Fingerprint& y) {
  return x.dev == y.dev && x.ino == y.ino && x.size == y.size && sameTime(x.mtime, y.mtime) &&
         sameTime(x.ctime, y.ctime) && x.hashed == y.hashed && x.hash == y.hash;
}

Result<Fingerprint> fingerprintAt(int dirFd, const std::string& name, const std::string& path,
                                  off_t bound) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) return fail(fileError("stat", path, errno));
  // A pipe or device is never opened: opening may block, or do something of its own.
  if (!S_ISREG(st.st_mode) || st.st_size > bound) return statusOf(st);
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(fileError("open", path, errno));
  // The status of what was opened: the name may lead elsewhere by now.
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", path, errno));
  Fingerprint f = statusOf(st);
  if (!S_ISREG(st.st_mode) || st.st_size > bound) return f;
  ContentHash h;
  std::array<unsigned char, kReadBuffer> buf;
  for (off_t left = bound + 1; left > 0;) {
    const ssize_t got =
        ::read(fd.get(), buf.data(), std::min(buf.size(), static_cast<size_t>(left)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fileError("read", path, errno));
    if (got == 0) break;
    hashAdd(h, buf.data(), static_cast<size_t>(got));
    left -= got;
  }
  f.hashed = true;
  f.hash = hashEnd(h);
  return f;
}

}  // namespace camsweep
