// A tiny stand-in for identify or compare that prints a fixed answer, so that a benchmark
// measures camsweep and not ImageMagick. The answer comes from the program's name:
// identify prints a 30x30 description; compare prints the count in STANDIN_COUNT (default
// 99, movement for 30x30) to standard error.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string name = slash ? slash + 1 : argv[0];
  if (name == "identify") {
    std::string out = std::string(argc > 1 ? argv[1] : "-") + " PNG 30x30 30x30+0+0 8-bit sRGB\n";
    return write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
  }
  const char* count = std::getenv("STANDIN_COUNT");
  if (count == nullptr) count = "99";
  ssize_t n = write(2, count, std::strlen(count));
  (void)n;
  return 1;  // compare exits 1 when the images differ
}
