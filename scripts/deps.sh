# Sourced by the scripts: installs the Debian packages that are missing, and nothing else.
# A second run finds everything in place and installs nothing. What it installs is marked as
# installed automatically (apt-mark auto), as the packages that others pull in are: once nothing
# installed by hand depends on it, `apt-get autoremove` takes it (a box that keeps only the
# camsweep package keeps ImageMagick, which the package depends on, and dpkg-dev, which apt
# suggests, until it is purged). A package that was there before is left as it was.

need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  "${sudo[@]}" apt-mark auto "${missing[@]}" >/dev/null
}

# What building camsweep needs, what running it needs, and what the test suite adds.
# The comparison engine links ImageMagick 6's library, found with pkg-config.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libmagickcore-6.q16-dev)
RUN_PACKAGES=(imagemagick)
# Building the Debian package: CPack reads the binaries' library dependencies with these.
PACKAGE_PACKAGES=(file dpkg-dev)
# The demo's picture labels its frames.
DEMO_PACKAGES=(fonts-dejavu-core)
# strace records the system calls of the passes whose crash states a test builds; clang-tidy
# analyses the product code.
TEST_PACKAGES=(libgtest-dev valgrind clang-format clang-tidy-16 strace)
# The fuzz targets: clang with its libFuzzer runtime, and GMP for the exact oracle.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev libgmp-dev)
# The test bed of hosts sharing one tree: a GlusterFS server and its FUSE client, and ip (veth
# pairs between network namespaces).
GLUSTER_PACKAGES=(glusterfs-server glusterfs-client iproute2)
