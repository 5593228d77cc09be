// The engine against the machine's identify and compare over small random images, fixed seeds:
// each chunk decoded once and kept for the next pair, as a pass would, the successors made
// from their predecessors with changes either side of the fuzz. It fails on the first
// difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/differential.h"
#include "engine/engine.h"
#include "testsupport/testsupport.h"

namespace camsweep::engine {
namespace {

using testing::convert;
using testing::judgeBothWays;
using testsupport::TempDir;
using testsupport::writeFile;

// One image's samples, 16 bits each, and how it is stored.
struct Picture {
  int width = 1;
  int height = 1;
  int channels = 3;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha
  std::vector<uint16_t> samples;
};

Picture fresh(std::mt19937& rng) {
  Picture p;
  p.width = std::uniform_int_distribution(1, 20)(rng);
  p.height = std::uniform_int_distribution(1, 20)(rng);
  p.channels = std::uniform_int_distribution(1, 4)(rng);
  p.samples.resize(static_cast<size_t>(p.width * p.height * p.channels));
  for (auto& s : p.samples) s = static_cast<uint16_t>(std::uniform_int_distribution(0, 65535)(rng));
  return p;
}

// The successor: the same size and kind, each sample kept or moved by about the fuzz (9830.4
// in 16 bits, 38.25 in 8), either side of it, or by anything.
Picture successor(const Picture& p, std::mt19937& rng) {
  static constexpr int kSteps[] = {9829, 9830, 9831, 9832, 9766, 10023, 0, 1, 65535};
  Picture q = p;
  for (auto& s : q.samples) {
    if (std::uniform_int_distribution(0, 2)(rng) == 0) continue;
    int step = kSteps[std::uniform_int_distribution<size_t>(0, std::size(kSteps) - 1)(rng)];
    if (std::uniform_int_distribution(0, 1)(rng) == 0) step = -step;
    s = static_cast<uint16_t>(std::clamp(static_cast<int>(s) + step, 0, 65535));
  }
  return q;
}

// The picture as a PAM file, read by convert.
std::string pam(const Picture& p) {
  static constexpr const char* kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::string out = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " +
                    std::to_string(p.height) + "\nDEPTH " + std::to_string(p.channels) +
                    "\nMAXVAL 65535\nTUPLTYPE " + kTypes[p.channels - 1] + "\nENDHDR\n";
  for (const uint16_t s : p.samples) {
    out += static_cast<char>(s >> 8);
    out += static_cast<char>(s & 0xff);
  }
  return out;
}

// Writes the picture as NAME.png (8 or 16 bits) or NAME.jpg (some quality), at random.
std::string store(const std::string& dir, const std::string& stem, const Picture& p,
                  std::mt19937& rng) {
  writeFile(dir + "/" + stem + ".pam", pam(p));
  const int kind = std::uniform_int_distribution(0, 2)(rng);
  std::string name;
  std::vector<std::string> args{stem + ".pam"};
  if (kind == 0) {
    name = stem + ".jpg";
    args.insert(args.end(),
                {"-quality", std::to_string(std::uniform_int_distribution(20, 98)(rng)), name});
  } else {
    name = stem + ".png";
    args.insert(args.end(), {"-depth", kind == 1 ? "8" : "16", name});
  }
  convert(dir, args);
  return name;
}

TEST(EngineRandomized, FixedSeedsChainsOfSmallImages) {
  for (const unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TempDir dir;
    Picture picture = fresh(rng);
    std::string before = store(dir.path, "c00", picture, rng);
    Decoded kept;
    bool haveKept = false;
    int decided = 0;
    for (int k = 1; k <= 40; ++k) {
      // Mostly a successor; now and then a fresh picture, of another size and kind.
      picture =
          std::uniform_int_distribution(0, 4)(rng) == 0 ? fresh(rng) : successor(picture, rng);
      char stem[8];
      (void)std::snprintf(stem, sizeof stem, "c%02d", k);
      const std::string after = store(dir.path, stem, picture, rng);
      auto out = judgeBothWays(dir.path, before, after, haveKept ? &kept : nullptr);
      if (::testing::Test::HasFailure()) return;  // the first difference is the report
      decided += out.engineDecided ? 1 : 0;
      kept = std::move(out.second);
      haveKept = true;
      before = after;
    }
    // Clean small images are all the engine's: a run that left them to the tools tests nothing.
    EXPECT_EQ(decided, 40);
  }
}

}  // namespace
}  // namespace camsweep::engine
