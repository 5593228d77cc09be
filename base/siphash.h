// SipHash-2-4: a keyed 64-bit hash of a short text. Without the key, nobody can find texts that
// share a value, nor aim a text at a given value; the lock file's camera bytes are placed by it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace camsweep {

using SipKey = std::array<unsigned char, 16>;

// The hash of `text` under `key` (the key's bytes read as two little-endian words).
uint64_t sipHash24(const SipKey& key, std::string_view text);

}  // namespace camsweep
