// The least a pass can do, as the yardstick for camsweep's own overhead: list and sort each
// camera folder, spawn identify and compare for each pair and read their output, and move
// the earlier chunk (copy under a temporary name, flush, rename, remove). No checks beyond what
// the system calls need.
//
//   baseline [--tools-only] ROOT IDENTIFY COMPARE
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> list(const std::string& d, bool dirs) {
  std::vector<std::string> out;
  int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  static char buf[1 << 20];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<struct dirent64*>(buf + off);
      off += e->d_reclen;
      if (e->d_name[0] == '.') continue;
      if ((e->d_type == DT_DIR) == dirs) out.push_back(d + "/" + e->d_name);
    }
  }
  close(fd);
  std::sort(out.begin(), out.end());
  return out;
}

std::string run(const char* tool, std::vector<const char*> args) {
  int p[2];
  pipe2(p, O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  args.insert(args.begin(), tool);
  args.push_back(nullptr);
  pid_t pid;
  posix_spawn(&pid, tool, &fa, nullptr, const_cast<char**>(args.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// The least a move can do and still never leave a cut-off copy under the final name: the copy
// under a temporary name, flushed, renamed into place, the folder flushed, the chunk removed.
void move(const std::string& from, const std::string& to, const std::string& dir) {
  int src = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string tmp = to + ".tmp";
  int dst = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (copy_file_range(src, nullptr, dst, nullptr, 1 << 26, 0) > 0) {
  }
  fdatasync(dst);
  rename(tmp.c_str(), to.c_str());
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(d);
  close(d);
  close(dst);
  unlink(from.c_str());
  close(src);
}

}  // namespace

int main(int argc, char** argv) {
  bool toolsOnly = argc > 1 && std::strcmp(argv[1], "--tools-only") == 0;
  if (toolsOnly) ++argv, --argc;
  if (argc != 4) return 2;
  const std::string root = argv[1];
  const char* identify = argv[2];
  const char* compare = argv[3];
  for (const std::string& cam : list(root, true)) {
    std::vector<std::string> files = list(cam, false);
    if (files.size() < 3) continue;
    files.pop_back();
    std::string movementDir = cam;
    movementDir.replace(movementDir.find("record"), 6, "movement");
    if (!toolsOnly) {
      for (size_t i = 1; i <= movementDir.size(); ++i) {
        if (i == movementDir.size() || movementDir[i] == '/')
          mkdir(movementDir.substr(0, i).c_str(), 0777);
      }
    }
    for (size_t i = 0; i + 1 < files.size(); ++i) {
      struct stat st;
      stat(files[i].c_str(), &st);
      std::string size = run(identify, {files[i].c_str()});
      std::string count = run(compare, {"-metric", "AE", "-fuzz", "15%", files[i].c_str(),
                                        files[i + 1].c_str(), "/dev/null"});
      if (toolsOnly) continue;
      if (std::strtod(count.c_str(), nullptr) * 100 / 900 <= 10) {
        unlink(files[i].c_str());
        return 0;
      }
      move(files[i], movementDir + files[i].substr(cam.size()), movementDir);
    }
  }
  return 0;
}
