// The engine against the real identify and compare, one pair at a time.
#include "engine/differential.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "engine/engine.h"
#include "motion/movement.h"
#include "motion/parse.h"
#include "testsupport/testsupport.h"

namespace camsweep::engine::testing {

void convert(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kConvert};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testsupport::runProcess(argv, {}, dir);
  ASSERT_EQ(r.exitCode, 0) << "convert failed: " << r.err;
}

namespace {

// The engine's side of one pair, compared with the tools' outputs already in `out`.
void engineSide(PairOutcome& out, const std::string& a, const std::string& b, const Decoded& da,
                const Decoded& db, const std::string& identifyOut, int identifyStatus,
                int compareStatus) {
  if (da.usable()) {
    // identify's size, read as the pass reads it, is the engine's.
    EXPECT_EQ(identifyStatus, 0) << a << ": " << out.identifyOutput;
    const std::string_view field = sizeField(identifyOut, "./" + a);
    auto total = pixelCount(field, a, identifyOut);
    EXPECT_TRUE(total.has_value()) << a << ": " << out.identifyOutput;
    if (total) {
      EXPECT_EQ(*total, da.pixels) << a << ": " << out.identifyOutput;
    }
  }
  if (!da.usable() || !db.usable()) {
    out.why = std::string(reasonName(da.usable() ? db.reason : da.reason));
    return;
  }
  auto counted = countChanged(da, db);
  ASSERT_TRUE(counted.has_value()) << counted.error().text;
  if (!counted->usable()) {
    out.why = std::string(reasonName(counted->reason));
    return;
  }
  out.engineDecided = true;
  out.engineText = counted->text;
  // compare ends with 0 for equal images, 1 for different ones; 2 is its failure.
  EXPECT_TRUE(compareStatus == 0 || compareStatus == 1)
      << a << " " << b << ": compare failed where the engine counted: " << out.compareOutput;
  EXPECT_EQ(out.engineText, out.compareOutput) << a << " " << b;
  // And the verdict code reads it as it reads compare's.
  auto engineCount = parseCount(out.engineText);
  auto toolsCount = parseCount(out.compareOutput);
  EXPECT_TRUE(engineCount.has_value()) << out.engineText;
  if (engineCount && toolsCount) {
    EXPECT_EQ(*engineCount, *toolsCount) << a << " " << b;
  }
  // The verdict drawn from the engine's size and text is the one drawn from the tools'.
  TestProgress engineAt;
  engineAt.compareOutput = out.engineText;
  TestProgress toolsAt;
  toolsAt.compareOutput = out.compareOutput;
  auto engineVerdict = verdictFrom(Status{}, da.pixels, engineAt);
  auto toolsVerdict = verdictFrom(Status{}, da.pixels, toolsAt);
  ASSERT_TRUE(engineVerdict.has_value()) << engineVerdict.error().text;
  ASSERT_TRUE(toolsVerdict.has_value()) << toolsVerdict.error().text;
  EXPECT_EQ(engineVerdict->movement, toolsVerdict->movement) << a << " " << b;
  EXPECT_EQ(engineVerdict->percent, toolsVerdict->percent) << a << " " << b;
}

}  // namespace

PairOutcome judgeBothWays(const std::string& dir, const std::string& a, const std::string& b,
                          const Decoded* keptA) {
  PairOutcome out;
  const auto started = startEngine();
  EXPECT_TRUE(started.has_value()) << started.error().text;
  const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(folder.valid());

  // The tools as the pass runs them: in the folder, handed "./NAME".
  const auto identified = testsupport::runProcess({kIdentify, "./" + a}, {}, dir);
  out.identifyOutput = identified.out + identified.err;
  const auto compared = testsupport::runProcess(
      {kCompare, "-metric", "AE", "-fuzz", "15%", "./" + a, "./" + b, "null:"}, {}, dir);
  out.compareOutput = compared.out + compared.err;

  Result<Decoded> fresh = keptA == nullptr ? decodeChunkAt(folder.get(), a) : Decoded{};
  auto db = decodeChunkAt(folder.get(), b);
  EXPECT_TRUE(fresh.has_value()) << fresh.error().text;
  EXPECT_TRUE(db.has_value()) << db.error().text;
  if (!fresh || !db) return out;
  engineSide(out, a, b, keptA != nullptr ? *keptA : *fresh, *db, identified.out,
             identified.exitCode, compared.exitCode);
  out.second = std::move(*db);
  return out;
}

}  // namespace camsweep::engine::testing
