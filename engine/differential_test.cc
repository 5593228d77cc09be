// The engine against the machine's identify and compare over a corpus made with convert: every
// count the engine gives is compare's output byte for byte, every size identify's, and what it
// cannot match goes to the tools.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "engine/differential.h"
#include "engine/engine.h"
#include "testsupport/testsupport.h"

namespace camsweep::engine {
namespace {

using testing::convert;
using testing::judgeBothWays;
using testsupport::declaredPng;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The corpus: still images of every kind a camera folder may hold, and damaged ones.
void makeCorpus(const std::string& d) {
  const std::vector<std::vector<std::string>> made = {
      {"-seed", "1", "-size", "64x48", "plasma:", "-depth", "8", "PNG24:rgb8.png"},
      {"-seed", "2", "-size", "64x48", "plasma:", "-depth", "8", "PNG24:rgb8b.png"},
      {"rgb8.png", "-depth", "16", "PNG48:rgb16.png"},
      {"rgb8.png", "-blur", "0x1", "-depth", "16", "PNG48:rgb16b.png"},
      {"-size", "64x48", "gradient:gray10-gray90", "-colorspace", "Gray", "-depth", "8", "g8.png"},
      {"-size", "64x48", "gradient:gray30-gray60", "-colorspace", "Gray", "-depth", "16",
       "g16.png"},
      {"rgb8.png", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel", "PNG32:rgba8.png"},
      {"rgb8b.png", "-alpha", "set", "-channel", "A", "-fx", "j/h", "+channel", "-depth", "16",
       "PNG64:rgba16.png"},
      {"rgb8.png", "-quality", "90", "j1.jpg"},
      {"rgb8b.png", "-quality", "90", "j2.jpg"},
      {"rgb8.png", "-quality", "30", "j1q.jpg"},
      {"g8.png", "-quality", "85", "gj.jpg"},
      {"rgb8.png", "-colorspace", "CMYK", "cmyk1.jpg"},
      {"rgb8b.png", "-colorspace", "CMYK", "cmyk2.jpg"},
      {"rgb8b.png", "-resize", "80x60!", "PNG24:big.png"},
      {"rgb8b.png", "-resize", "32x24!", "PNG24:small.png"},
      {"rgb8b.png", "-resize", "64x60!", "-quality", "90", "taller.jpg"},
      {"rgb8.png", "-colors", "16", "PNG8:pal.png"},
      {"rgb8.png", "-repage", "100x80+5+7", "PNG24:page.png"},
      // Either side of the fuzz (15 % of 65536: 9830.4) in 16 bits, per channel.
      {"-size", "16x16", "xc:#000000000000", "PNG48:z16.png"},
      {"-size", "16x16", "xc:#266600000000", "PNG48:r9830.png"},
      {"-size", "16x16", "xc:#266700000000", "PNG48:r9831.png"},
      {"-size", "16x16", "xc:#000026670000", "PNG48:g9831.png"},
      {"-size", "16x16", "xc:#000000002666", "PNG48:b9830.png"},
      {"-size", "16x16", "xc:#000000002667", "PNG48:b9831.png"},
      // In 8 bits: 38 is 9766, 39 is 10023.
      {"-size", "16x16", "xc:rgb(100,100,100)", "PNG24:e100.png"},
      {"-size", "16x16", "xc:rgb(138,100,100)", "PNG24:e138.png"},
      {"-size", "16x16", "xc:rgb(100,139,100)", "PNG24:e139.png"},
      {"-size", "16x16", "xc:gray(100)", "-colorspace", "Gray", "PNG8:eg100.png"},
      {"-size", "16x16", "xc:gray(139)", "-colorspace", "Gray", "PNG8:eg139.png"},
      // Alpha weighting at the boundary: the same colour, half transparent on one side.
      {"-size", "16x16", "xc:rgba(200,100,100,0.5)", "PNG32:half.png"},
      {"-size", "16x16", "xc:rgba(200,100,100,1)", "PNG32:opaque.png"},
      {"-size", "16x16", "xc:rgb(200,100,100)", "PNG24:plain.png"},
      // Alpha weighting either side of the fuzz: red 65535 at alpha 32768/65535 weighs 32768,
      // 9830 or 9831 above 22938 and 22937; red 19662 weighs 9831.15 at that alpha, so that the
      // difference to itself unweighted is 9830.85, counted only when the first side has alpha.
      {"-size", "16x16", "xc:#FFFF000000008000", "PNG64:ahalf.png"},
      {"-size", "16x16", "xc:#599A00000000", "PNG48:r22938.png"},
      {"-size", "16x16", "xc:#599900000000", "PNG48:r22937.png"},
      {"-size", "16x16", "xc:#4CCE00000000", "PNG48:r19662.png"},
      {"-size", "16x16", "xc:#4CCE000000008000", "PNG64:r19662half.png"},
      // Counts past six digits, printed as "%g" prints them.
      {"-size", "1237x1003", "xc:black", "PNG24:black.png"},
      {"-size", "1237x1003", "xc:white", "PNG24:white.png"},
      // Frames, and formats the engine leaves alone.
      {"rgb8.png", "rgb8b.png", "anim.gif"},
      {"rgb8.png", "rgb8b.png", "multi.tif"},
      {"rgb8.png", "still.bmp"},
  };
  for (const auto& args : made) convert(d, args);

  const std::string jpeg = readFile(d + "/j1.jpg");
  const std::string png = readFile(d + "/rgb8.png");
  writeFile(d + "/cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  writeFile(d + "/cut.png", png.substr(0, png.size() / 2));
  writeFile(d + "/empty.jpg", "");
  writeFile(d + "/garbage.png", std::string(300, '\x5a'));
  std::string flipped = png;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  writeFile(d + "/crc.png", flipped);
  writeFile(d + "/bomb.png", declaredPng(100000, 100000));
  writeFile(d + "/pngnamed.jpg", png);
  writeFile(d + "/noext", jpeg);
  writeFile(d + "/scene[0].png", png);
  writeFile(d + "/colon:a.png", png);
  writeFile(d + "/odd.gray", png);
  // Other formats under the names of still images: the first bytes decide, as for the tools.
  writeFile(d + "/gifnamed.png", readFile(d + "/anim.gif"));
  writeFile(d + "/bmpnamed.jpg", readFile(d + "/still.bmp"));
}

struct Case {
  const char* a;
  const char* b;
  bool engine;  // the engine decides it (else the tools do)
};

TEST(EngineDifferential, EveryCountIsComparesEveryFailureGoesToTheTools) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeCorpus(dir.path));
  const Case cases[] = {
      // Grey, RGB, 8 and 16 bits, JPEG and PNG, against each other.
      {"rgb8.png", "rgb8b.png", true},
      {"rgb8.png", "rgb16.png", true},
      {"rgb16.png", "rgb16b.png", true},
      {"rgb16b.png", "rgb8.png", true},
      {"g8.png", "g16.png", true},
      {"g8.png", "rgb8.png", true},
      {"rgb8.png", "g16.png", true},
      {"j1.jpg", "j2.jpg", true},
      {"j1.jpg", "j1q.jpg", true},
      {"j1.jpg", "rgb8.png", true},
      {"gj.jpg", "g8.png", true},
      {"gj.jpg", "j1.jpg", true},
      {"rgb8.png", "rgb8.png", true},
      {"pal.png", "rgb8.png", true},
      {"page.png", "rgb8b.png", true},
      {"pngnamed.jpg", "j2.jpg", true},
      {"noext", "j1q.jpg", true},
      // Alpha on either side, on both.
      {"rgba8.png", "rgb8.png", true},
      {"rgb8.png", "rgba8.png", true},
      {"rgba8.png", "rgba16.png", true},
      {"rgba16.png", "rgb8b.png", true},
      {"half.png", "opaque.png", true},
      {"opaque.png", "half.png", true},
      {"half.png", "plain.png", true},
      {"plain.png", "half.png", true},
      // CMYK against CMYK.
      {"cmyk1.jpg", "cmyk2.jpg", true},
      {"cmyk1.jpg", "cmyk1.jpg", true},
      // Sizes that differ, either way round.
      {"rgb8.png", "big.png", true},
      {"big.png", "rgb8.png", true},
      {"small.png", "rgb8b.png", true},
      {"j1.jpg", "taller.jpg", true},
      // Either side of the fuzz.
      {"z16.png", "r9830.png", true},
      {"z16.png", "r9831.png", true},
      {"r9831.png", "z16.png", true},
      {"z16.png", "g9831.png", true},
      {"b9830.png", "z16.png", true},
      {"z16.png", "b9831.png", true},
      {"e100.png", "e138.png", true},
      {"e100.png", "e139.png", true},
      {"eg100.png", "eg139.png", true},
      {"eg100.png", "e139.png", true},
      // A count printed with an exponent.
      {"black.png", "white.png", true},
      // What goes to the tools: CMYK against sRGB, damage, nothing, frames, other formats,
      // a declared size past the limits, names ImageMagick reads as more than a name.
      {"cmyk1.jpg", "rgb8.png", false},
      {"rgb8.png", "cmyk2.jpg", false},
      {"cut.jpg", "j1.jpg", false},
      {"j1.jpg", "cut.jpg", false},
      {"cut.png", "rgb8.png", false},
      {"empty.jpg", "j1.jpg", false},
      {"j1.jpg", "empty.jpg", false},
      {"garbage.png", "rgb8.png", false},
      {"crc.png", "rgb8.png", false},
      {"anim.gif", "rgb8.png", false},
      {"multi.tif", "rgb8.png", false},
      {"still.bmp", "rgb8.png", false},
      {"bomb.png", "rgb8.png", false},
      {"rgb8.png", "bomb.png", false},
      {"scene[0].png", "rgb8.png", false},
      {"colon:a.png", "rgb8.png", false},
      {"odd.gray", "rgb8.png", false},
      {"missing.png", "rgb8.png", false},
      {"gifnamed.png", "rgb8.png", false},
      {"bmpnamed.jpg", "rgb8.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const auto out = judgeBothWays(dir.path, c.a, c.b);
    EXPECT_EQ(out.engineDecided, c.engine)
        << "engine: " << (out.engineDecided ? out.engineText : out.why)
        << "; compare: " << out.compareOutput;
  }
}

// The counts at the boundary are the ones the rule gives, so that the corpus cannot pass by
// both sides being wrong alike; and the large count is printed as "%g" prints it.
TEST(EngineDifferential, BoundaryCountsAndTheirText) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeCorpus(dir.path));
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"z16.png", "r9830.png", "0"},
      {"z16.png", "r9831.png", "256"},
      {"b9830.png", "z16.png", "0"},
      {"z16.png", "b9831.png", "256"},
      {"e100.png", "e138.png", "0"},
      {"e100.png", "e139.png", "256"},
      {"black.png", "white.png", "1.24071e+06"},
  };
  for (const auto& c : cases) {
    const auto out = judgeBothWays(dir.path, c.a, c.b);
    EXPECT_TRUE(out.engineDecided) << c.a << " " << c.b << ": " << out.why;
    EXPECT_EQ(out.engineText, c.want) << c.a << " " << c.b;
  }
}

TEST(EngineDecode, RefusesWhatIsNotAStillImageFile) {
  ASSERT_TRUE(startEngine().has_value());
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  ::mkdir((dir / "folder.jpg").c_str(), 0700);
  const Fd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"fifo.jpg", "folder.jpg"}) {
    auto d = decodeChunkAt(folder.get(), name);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->reason, ToolsReason::notRegular) << name;
  }
  // Past the bound: a sparse file of the bound's length and one byte.
  const std::string large = dir / "large.jpg";
  writeFile(large, "\xff\xd8\xff");
  ASSERT_EQ(::truncate(large.c_str(), kMaxChunkBytes + 1), 0);
  auto d = decodeChunkAt(folder.get(), "large.jpg");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason, ToolsReason::tooLarge);
}

// The fingerprint a decode gives is the one the pass takes of the same file (fingerprintAt), so
// that a verdict is used only while the chunk is still the bytes decoded; the descriptor's
// offset is the caller's.
TEST(EngineDecode, FingerprintOfTheBytesDecoded) {
  ASSERT_TRUE(startEngine().has_value());
  TempDir dir;
  convert(dir.path, {"-size", "8x8", "xc:red", "PNG24:a.png"});
  const Fd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Fd chunk(::open((dir / "a.png").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(chunk.get(), 5, SEEK_SET), 5);
  auto d = decodeChunk(chunk.get(), "a.png");
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->usable()) << reasonName(d->reason);
  EXPECT_EQ(d->pixels, 64);
  EXPECT_EQ(::lseek(chunk.get(), 0, SEEK_CUR), 5);
  auto now = fingerprintAt(folder.get(), "a.png", dir / "a.png");
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(d->file.hashed);
  EXPECT_TRUE(sameFingerprint(d->file, *now));
  convert(dir.path, {"-size", "8x8", "xc:blue", "PNG24:a.png"});
  auto later = fingerprintAt(folder.get(), "a.png", dir / "a.png");
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(sameFingerprint(d->file, *later));
}

TEST(EngineDecode, NamesItTakes) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"2026-12-21_13-00-00.jpg", true},
      {"a.JPEG", true},
      {"a.jpe", true},
      {"cam+1,a=b.png", true},
      {"noext", true},
      {"a.b.png", true},
      {"a.gif", false},
      {"a.jpg.gz", false},
      {"a[0].jpg", false},
      {"a:b.jpg", false},
      {"a%d.jpg", false},
      {"a*.jpg", false},
      {"-a.jpg", false},
      {".a.jpg", false},
      {"a b.jpg", false},
      {"@list", false},
      {"a~.jpg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engineTakesName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace camsweep::engine
