# Sourced by the scripts that run the Debian package under a booted Debian 12's own systemd
# (the deployment test, the multi-instance benchmark, the soak). The caller sets `skip`, a
# function that prints why the machine cannot do it and exits, and then calls, in order:
#
#   container_prepare "$@"   as root: the cached debootstrapped tree and the package; then it
#                            re-executes the caller in a mount namespace of its own, so the
#                            overlay and the container's mounts go away with it
#   container_boot           overlay on the cached tree, systemd-nspawn -b, waits for it
#   container_deploy         dpkg -i, the uploader's user, the README's deploy steps verbatim
#   inside CMD...            runs CMD in the container
#   inside_online CMD...     the same with the host's network, for the package registry
#   container_checkout       this checkout's tracked files in the container's /root/camsweep
#   container_poweroff       stops it by its own process id (also done on exit)
#
# CAMSWEEP_DEPLOY_CACHE names the cache folder (/var/cache/camsweep-deploy by default).

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
container_cache=${CAMSWEEP_DEPLOY_CACHE:-/var/cache/camsweep-deploy}
container_tree=$container_cache/bookworm

container_prepare() {
  if [ -n "${CAMSWEEP_CONTAINER_INNER:-}" ]; then
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || skip "needs root to boot a container"
  . "$repo/scripts/deps.sh"
  need_packages "${BUILD_PACKAGES[@]}" debootstrap systemd-container
  if [ ! -f "$container_tree/.camsweep-complete" ]; then
    echo "== debootstrapping Debian 12 into $container_tree (cached for later runs)"
    rm -rf "$container_tree.tmp"
    mkdir -p "$container_cache"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,imagemagick,acl \
      bookworm "$container_tree.tmp" http://deb.debian.org/debian \
      >"$container_cache/debootstrap.log" 2>&1 ||
      skip "debootstrap failed (see $container_cache/debootstrap.log)"
    touch "$container_tree.tmp/.camsweep-complete"
    mv "$container_tree.tmp" "$container_tree"
  fi
  echo "== building the package"
  cmake -S "$repo" -B "$repo/build/deploy" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCAMSWEEP_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$repo/build/deploy" >/dev/null
  # Only this build's package: one of an earlier version would be installed beside it.
  rm -f "$repo"/build/deploy/camsweep_*.deb
  (cd "$repo/build/deploy" && cpack -G DEB >/dev/null)
  CAMSWEEP_CONTAINER_INNER=1 exec unshare -m --propagation private "$0" "$@"
}

container_work=
container_pid=
container_leader=

container_poweroff() {
  [ -n "$container_pid" ] || return 0
  if kill -0 "$container_pid" 2>/dev/null && [ -n "$container_leader" ]; then
    inside systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$container_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if kill -0 "$container_pid" 2>/dev/null; then
    kill -TERM "$container_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$container_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$container_pid" 2>/dev/null || true
  fi
  wait "$container_pid" 2>/dev/null || true
  container_pid=
}

container_cleanup() {
  container_poweroff
  if [ -n "$container_work" ]; then
    umount -l "$container_work/root" 2>/dev/null || true
    rm -rf "$container_work"
  fi
}

inside() {
  nsenter -t "$container_leader" -m -u -i -n -p -C -r -w -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# As inside, but in the host's network namespace: the container has no network of its own, and
# what the README's blocks install comes from Debian's registry. Services that such a command
# starts are started by the container's systemd, in the container's network namespace.
inside_online() {
  nsenter -t "$container_leader" -m -u -i -p -C -r -w -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}

# The files this checkout tracks (as they are in the work tree), in /root/camsweep of the
# container: a clone as the README's blocks expect one.
container_checkout() {
  mkdir -p "$container_work/root/root/camsweep"
  git -C "$repo" ls-files -z | (cd "$repo" && tar --null -T - -cf -) |
    tar -xf - -C "$container_work/root/root/camsweep"
}

container_boot() {
  container_work=$(mktemp -d /var/tmp/camsweep-container.XXXXXX)
  trap container_cleanup EXIT
  mkdir -p "$container_work/upper" "$container_work/work" "$container_work/root"
  mount -t overlay overlay \
    -o "lowerdir=$container_tree,upperdir=$container_work/upper,workdir=$container_work/work" \
    "$container_work/root" || skip "cannot mount an overlay here"
  cp "$repo"/build/deploy/camsweep_*.deb "$container_work/root/root/"
  # What the container's apt downloads is kept for the next run (the install test's cache).
  mkdir -p "$container_cache/apt-archives/partial"

  echo "== booting the container"
  systemd-nspawn --register=no --keep-unit --private-network --quiet -D "$container_work/root" -b \
    --bind="$container_cache/apt-archives:/var/cache/apt/archives" \
    >"$container_work/console.log" 2>&1 &
  container_pid=$!
  local c
  for _ in $(seq 100); do
    for c in $(pgrep -P "$container_pid" 2>/dev/null); do
      [ "$(cat "/proc/$c/comm" 2>/dev/null)" = systemd ] && container_leader=$c
    done
    [ -n "$container_leader" ] && break
    kill -0 "$container_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$container_leader" ] || skip "the container did not boot: $(tail -5 "$container_work/console.log")"
  local state=
  for _ in $(seq 100); do
    state=$(inside systemctl is-system-running --wait 2>&1 || true)
    case $state in running | degraded) break ;; esac
    sleep 0.1
  done
  echo "container: $state"
}

# The machine the figures are taken on.
container_machine() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"\
    "Linux $(uname -r), container tree on $(df -T "$container_work" | awk 'NR==2 {print $2}')"
}

# The shell lines of a block between <!-- NAME:begin --> and <!-- NAME:end --> of the README (or
# of FILE, below the checkout), without the code fence.
readme_block() {
  sed -n "/<!-- $1:begin -->/,/<!-- $1:end -->/p" "$repo/${2:-README.md}" | sed '1d;$d' | sed '/^```/d'
}

# Installs the package and follows the README's deploy steps verbatim, as a package user would
# on a box where nothing was made beforehand: the steps make the uploader's account themselves.
# The uploader then gets a home folder, which the checks use for their frames.
container_deploy() {
  echo "== installing the package and deploying as the README says"
  inside sh -c 'dpkg -i /root/camsweep_*.deb' >/dev/null
  local steps
  steps=$(readme_block deploy)
  printf '%s\n' "$steps" | sed 's/^/  # /'
  if inside id -u uploader >/dev/null 2>&1; then
    echo "container: the account uploader exists before the deploy steps" >&2
    return 1
  fi
  inside bash -euo pipefail -c "$steps"
  inside sh -ec 'mkdir -p /home/uploader && chown uploader: /home/uploader'
}
