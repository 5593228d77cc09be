// What the engine's differential tests share: images made with ImageMagick's own convert, and
// one pair judged both ways, by the engine and by the real identify and compare.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

namespace camsweep::engine::testing {

// The tools of the machine's ImageMagick (never a stand-in found on PATH).
inline constexpr const char* kConvert = "/usr/bin/convert";
inline constexpr const char* kIdentify = "/usr/bin/identify";
inline constexpr const char* kCompare = "/usr/bin/compare";

// Runs convert with `args` in `dir`; fails the test when it fails.
void convert(const std::string& dir, const std::vector<std::string>& args);

// How one pair came out.
struct PairOutcome {
  bool engineDecided = false;  // the engine gave a count (else it sent the pair to the tools)
  std::string engineText;      // its count's text
  std::string why;             // the reason it sent the pair to the tools
  std::string compareOutput;   // what compare printed
  std::string identifyOutput;  // what identify printed for `a`
  Decoded second;              // `b` as the engine decoded it, for the next pair
};

// Judges the pair `a`, `b` (names in `dir`) both ways and records a test failure for every
// difference: a count of the engine's that is not compare's output, byte for byte, or a size
// that is not identify's. A pair the engine leaves to the tools is no failure by itself.
// `keptA`, when given, is `a` as the engine decoded it for the pair before (as `b`), used
// instead of decoding it again.
PairOutcome judgeBothWays(const std::string& dir, const std::string& a, const std::string& b,
                          const Decoded* keptA = nullptr);

}  // namespace camsweep::engine::testing
