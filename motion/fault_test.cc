// ImageMagick's words about a file it could not read whole, as Debian 12's ImageMagick 6.9
// prints them for the uploads that go wrong: each read as the fault it tells of.
#include "motion/fault.h"

#include <gtest/gtest.h>

namespace camsweep {
namespace {

// Runs a table of captured tool outputs through imageFaultIn, then sends each expected fault
// through imageFaultName and imageFaultNamed and back, so one row checks both the word search and
// the names.
TEST(ImageFault, TheToolsWordsReadAsTheFault) {
  const struct {
    const char* name;
    const char* output;
    ImageFault fault;
  } cases[] = {
      {"an empty JPEG (identify)",
       "identify-im6.q16: insufficient image data in file `./empty.jpg' @ "
       "error/jpeg.c/ReadJPEGImage_/1174.\n",
       ImageFault::notImage},
      {"text named .png",
       "identify-im6.q16: improper image header `./t.png' @ "
       "error/png.c/ReadPNGImage/4115.\n",
       ImageFault::notImage},
      {"a JPEG cut off (compare's count, then its warnings)",
       "1550compare-im6.q16: Premature end of JPEG file `./j1500.jpg' @ "
       "warning/jpeg.c/JPEGWarningHandler/389.\ncompare-im6.q16: Corrupt JPEG data: premature "
       "end of data segment `./j1500.jpg' @ warning/jpeg.c/JPEGWarningHandler/389.\n",
       ImageFault::cutOff},
      {"a JPEG cut off in its tables (identify)",
       "./j300.jpg JPEG 0x0 16-bit sRGB 300B 0.000u 0:00.001\nidentify-im6.q16: Premature end "
       "of JPEG file `./j300.jpg' @ warning/jpeg.c/JPEGWarningHandler/389.\nidentify-im6.q16: "
       "Bogus Huffman table definition `./j300.jpg' @ error/jpeg.c/JPEGErrorHandler/338.\n",
       ImageFault::cutOff},
      {"a tool's other trouble",
       "compare-im6.q16: missing an image filename `./a.png' @ "
       "error/compare.c/CompareImageCommand/1143.\n",
       ImageFault::none},
      {"a count", "2186", ImageFault::none},
      {"nothing", "", ImageFault::none},
  };
  for (const auto& c : cases) {
    // EXPECT failures do not stop the loop, so the trace is what ties a failure to its row.
    SCOPED_TRACE(c.name);
    // The words are found anywhere in the text: the count 1550 run together with compare's first
    // warning does not hide "Premature end of".
    EXPECT_EQ(imageFaultIn(c.output), c.fault);
    // For none the name is the empty string, which matches neither known name and so comes back as
    // none.
    EXPECT_EQ(imageFaultNamed(imageFaultName(c.fault)), c.fault);
  }
  // Unknown text that is not empty must also fall through to none; the rows above only try the
  // names imageFaultName gives.
  EXPECT_EQ(imageFaultNamed("bogus"), ImageFault::none);
}

}  // namespace
}  // namespace camsweep
