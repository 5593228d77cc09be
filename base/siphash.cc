/*
 * Folds the text, eight bytes at a time, into four words seeded from the key, then mixes them
 * further and xors them into one value. Words are assembled bytewise, so the host's byte order
 * doesn't matter.
 */
#include "base/siphash.h"

#include <bit>
#include <cstddef>

namespace camsweep {
namespace {

// `n` must be at most 8, as a wider shift is undefined; 0 reads nothing and gives 0.
uint64_t littleEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // Two rounds per word of the text.
  void take(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t sipHash24(const SipKey& key, std::string_view text) {
  const uint64_t k0 = littleEndian(key.data(), 8);
  const uint64_t k1 = littleEndian(key.data() + 8, 8);
  State s{.v0 = 0x736f6d6570736575ULL ^ k0,
          .v1 = 0x646f72616e646f6dULL ^ k1,
          .v2 = 0x6c7967656e657261ULL ^ k0,
          .v3 = 0x7465646279746573ULL ^ k1};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // 13 bytes give 8 here, leaving 5; at most 7 are left, so the length byte stays free.
  const size_t whole = text.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.take(littleEndian(p + i, 8));
  // The last word: the bytes left over, and the text's length in its top byte.
  s.take(littleEndian(p + whole, text.size() - whole) | (uint64_t{text.size() & 0xff} << 56));
  // Sets the closing rounds apart from those that take in text.
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace camsweep
