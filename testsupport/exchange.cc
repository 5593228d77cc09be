// exchange A B: swaps the two paths in one step, as an uploader may swap camera folders.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)fputs("usage: exchange A B\n", stderr);
    return 2;
  }
  if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
    (void)fprintf(stderr, "exchange %s %s: %s\n", argv[1], argv[2], strerror(errno));
    return 1;
  }
  return 0;
}
