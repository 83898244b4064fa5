# shellcheck shell=bash
# Sourced by try-on-debian and rehearse-ci: a minimal Debian 12 or 13 tree
# made with debootstrap from the mirror this machine's apt uses, the mounts a
# chroot into it needs, and this machine's network settings passed in. The
# script runs as the first process of a PID and mount namespace of its own,
# so that the kernel cleans up after a tree, a SIGKILL too: the namespace's
# processes (Wine's servers and services outlive the commands that start
# them) end with the script, and its mounts with its last process.

# The tree after scripts/test, about 5.5 GB, and the caches of .debs.
DT_NEED_MB=7000

# This machine's network settings that commands in a tree get: the proxies,
# and the CA bundle settings that name a file the tree has.
DT_PROXY_VARS=(http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY all_proxy ALL_PROXY)
DT_CA_VARS=(SSL_CERT_FILE SSL_CERT_DIR NODE_EXTRA_CA_CERTS GIT_SSL_CAINFO CURL_CA_BUNDLE REQUESTS_CA_BUNDLE)

# dt_enter_namespace SCRIPT ARGS...: SCRIPT re-executed in the namespace;
# --kill-child ends it should unshare be killed. Inside, this returns.
dt_enter_namespace() {
  if [ $$ != 1 ] || [ "${DT_NAMESPACE:-}" != 1 ]; then
    exec unshare --pid --mount --fork --kill-child -- env DT_NAMESPACE=1 "$@"
  fi
  unset DT_NAMESPACE
  dt_in_namespace=1
}

# dt_init NAME BASE CHECKOUT: the caller's name, the folder of its trees,
# caches and logs, and the checkout.
dt_init() {
  dt_me=$1 dt_base=$2 dt_checkout=$3 dt_label=$1 dt_tree="" dt_keep=0
  case $dt_base in
    *[[:space:]]*)
      echo "$dt_me: the checkout's path has a blank in it; mount points there are not handled" >&2
      exit 2 ;;
  esac
}

# dt_begin LOCK WHAT: this machine's tools, the checkout's lock LOCK (exit 2
# when WHAT holds it), the traps and the network settings.
dt_begin() {
  dt_host_tools
  mkdir -p "$dt_base/cache"
  exec 9>"$dt_base/$1.lock"
  if ! flock -n 9; then
    echo "$dt_me: $2 is going on in this checkout" >&2
    exit 2
  fi
  dt_traps
  dt_network
}

# dt_make RELEASE LABEL LOG host|container [SHM_SIZE]: a new tree, made,
# mounted and configured; the one an earlier run left goes first.
dt_make() {
  dt_label=$2 dt_tree=$dt_base/$1
  case $1 in 12) dt_codename=bookworm ;; 13) dt_codename=trixie ;; esac
  rm -rf --one-file-system "$dt_tree"
  dt_check_disk
  dt_debootstrap "$3"
  dt_mount "$4" "${5:-}"
  dt_configure
}

dt_rel() { echo "${1#"$dt_checkout"/}"; }

# debootstrap, the archive's keys and git on this machine, installed when
# missing; exit 3 with the apt-get command when that cannot be done.
dt_host_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] ||
    missing+=(debian-archive-keyring)
  command -v git >/dev/null || missing+=(git)
  [ ${#missing[@]} -gt 0 ] || return 0
  if ! command -v apt-get >/dev/null; then
    echo "$dt_me: needs ${missing[*]}: install Debian's package(s) ${missing[*]}" >&2
    exit 3
  fi
  echo "$dt_me: installing ${missing[*]} on this machine" >&2
  if ! { apt-get -o DPkg::Lock::Timeout=600 update -q && DEBIAN_FRONTEND=noninteractive \
           apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"; } \
         </dev/null >/dev/null 2>&1; then
    echo "$dt_me: installing ${missing[*]} failed; run as root: apt-get update && apt-get install ${missing[*]}" >&2
    exit 3
  fi
}

# A command waited for in the background: a signal is handled at once.
dt_run() {
  "$@" &
  wait "$!"
}

# Every other process of the namespace killed (kill -1 from its first
# process reaches nothing outside), the tree unmounted, and removed unless
# dt_keep=1.
dt_release() {
  [ -n "$dt_tree" ] || return 0
  if [ "${dt_in_namespace:-}" = 1 ] && [ $$ = 1 ]; then
    kill -KILL -1 2>/dev/null || true
    wait 2>/dev/null
  fi
  ! mountpoint -q "$dt_tree" || umount --recursive --lazy "$dt_tree"
  if [ "$dt_keep" = 1 ] && [ -d "$dt_tree" ]; then
    echo "$dt_label: tree kept in $(dt_rel "$dt_tree") (unmounted once the run ends)"
  else
    # --one-file-system: never into a mount, should one be left.
    rm -rf --one-file-system "$dt_tree"
  fi
}

# Releases the tree on every way out, saying so where the script's own
# output goes, whichever log a step's output went to.
dt_traps() {
  exec 7>&1 8>&2
  dt_signal=""
  trap dt_on_exit EXIT
  trap 'dt_signal=SIGINT; exit 130' INT
  trap 'dt_signal=SIGTERM; exit 143' TERM
  trap 'dt_signal=SIGHUP; exit 129' HUP
}
dt_on_exit() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  exec 1>&7 2>&8
  [ -z "$dt_signal" ] || echo "$dt_label: stopped by $dt_signal; cleaning up"
  dt_release || { [ "$status" != 0 ] || status=1; }
  exit "$status"
}

dt_check_disk() {
  local free_mb
  free_mb=$(df -Pm "$dt_base" | awk 'NR == 2 { print $4 }')
  if [ "$free_mb" -lt "$DT_NEED_MB" ]; then
    echo "$dt_me: not enough disk space: $free_mb MB free for $(dt_rel "$dt_base"), and a tree needs about $DT_NEED_MB MB (the tree after scripts/test, and the download caches); free some space and run it again" >&2
    exit 3
  fi
}

# ------------------------------------------------------------ making the tree

# This machine's apt's mirror whose path ends in $1, else Debian's own.
dt_pick_uri() {
  apt-get indextargets --format "\$(REPO_URI)" 2>/dev/null | sed 's:/*$::' |
    grep -m1 -E "^https?://.*/$1\$" || echo "http://deb.debian.org/$1"
}

# The mirrors (TRY_ON_DEBIAN_MIRROR and TRY_ON_DEBIAN_SECURITY_MIRROR, else
# this machine's apt's), and apt's proxy for debootstrap's wget.
dt_network() {
  dt_mirror=${TRY_ON_DEBIAN_MIRROR:-$(dt_pick_uri debian)}
  dt_security=${TRY_ON_DEBIAN_SECURITY_MIRROR:-$(dt_pick_uri debian-security)}
  [ -n "${http_proxy:-}" ] || eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
  [ -z "${http_proxy:-}" ] || export http_proxy
}

# debootstrap --variant=minbase into the tree, the .debs kept in the cache;
# exit 3 when it fails.
dt_debootstrap() {
  local log=$1 include=() start status=0 seconds
  # Over https the tree's apt needs the CAs before it can install them.
  case $dt_mirror in https:*) include=(--include=ca-certificates) ;; esac
  mkdir -p "$dt_base/cache/debootstrap-$dt_codename"
  start=$(date +%s)
  dt_run debootstrap --variant=minbase --arch=amd64 "${include[@]}" \
    --cache-dir="$dt_base/cache/debootstrap-$dt_codename" \
    "$dt_codename" "$dt_tree" "$dt_mirror" </dev/null >"$log" 2>&1 || status=$?
  seconds=$(($(date +%s) - start))
  if [ "$status" != 0 ]; then
    [ ! -f "$dt_tree/debootstrap/debootstrap.log" ] || cat "$dt_tree/debootstrap/debootstrap.log" >>"$log"
    echo "$dt_label: could not make the tree: debootstrap $dt_codename from $dt_mirror FAILED (exit $status, $seconds s); log: $(dt_rel "$log")"
    echo "$dt_label:   first error line: $(dt_first_error "$log")"
    exit 3
  fi
  echo "$dt_label: made the tree: debootstrap --variant=minbase $dt_codename from $dt_mirror: ok ($seconds s, $(du -sxm "$dt_tree" | cut -f1) MB)"
}

dt_mount_in_tree() {  # target, then mount's arguments
  mkdir -p "$dt_tree/$1"
  mount "${@:2}" "$dt_tree/$1"
}

# dt_mount host|container [SHM_SIZE]: proc, a read-only sys, this machine's
# /dev or a container's few devices, a /dev/shm, apt's cache; all private to
# the namespace, under the tree bound on itself so that one umount takes all.
dt_mount() {
  local node name major minor
  mount --bind "$dt_tree" "$dt_tree"
  dt_mount_in_tree proc -t proc -o nosuid,nodev,noexec proc
  dt_mount_in_tree sys -t sysfs -o ro,nosuid,nodev,noexec sysfs
  if [ "$1" = host ]; then
    dt_mount_in_tree dev --rbind /dev
  else
    dt_mount_in_tree dev -t tmpfs -o nosuid,mode=755,size=65536k tmpfs
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
      IFS=: read -r name major minor <<<"$node"
      mknod -m 666 "$dt_tree/dev/$name" c "$major" "$minor"
    done
    for name in fd:/proc/self/fd stdin:/proc/self/fd/0 stdout:/proc/self/fd/1 \
                stderr:/proc/self/fd/2 ptmx:pts/ptmx; do
      ln -s "${name#*:}" "$dt_tree/dev/${name%%:*}"
    done
    dt_mount_in_tree dev/pts -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5,nosuid,noexec devpts
    dt_mount_in_tree dev/mqueue -t mqueue -o nosuid,nodev,noexec mqueue
  fi
  dt_mount_in_tree dev/shm -t tmpfs -o "nosuid,nodev,mode=1777${2:+,size=$2}" shm
  mkdir -p "$dt_base/cache/apt-$dt_codename"
  dt_mount_in_tree var/cache/apt/archives --bind "$dt_base/cache/apt-$dt_codename"
}

# The sources and policy-rc.d of Debian's container images, and this
# machine's network: resolver, apt's proxy, local CAs and npm's settings
# for them. Sets dt_env: a container's environment with the proxies.
dt_configure() {
  local file var
  rm -f "$dt_tree/etc/apt/sources.list"
  cat >"$dt_tree/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $dt_mirror
Suites: $dt_codename $dt_codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $dt_security
Suites: $dt_codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  printf '#!/bin/sh\nexit 101\n' >"$dt_tree/usr/sbin/policy-rc.d"
  chmod 755 "$dt_tree/usr/sbin/policy-rc.d"
  cp -L /etc/resolv.conf "$dt_tree/etc/resolv.conf"
  for file in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    if [ -f "$file" ] && grep -qi 'proxy' "$file"; then
      cp "$file" "$dt_tree/etc/apt/apt.conf.d/${file##*/}"
    fi
  done
  mkdir -p "$dt_tree/usr/local/share/ca-certificates"
  [ ! -d /usr/local/share/ca-certificates ] ||
    cp -a /usr/local/share/ca-certificates/. "$dt_tree/usr/local/share/ca-certificates/"
  if [ -f /etc/npmrc ]; then
    grep -E '^[[:space:]]*(cafile|ca|proxy|https-proxy|noproxy|strict-ssl)[[:space:]]*=' \
      /etc/npmrc >"$dt_tree/etc/npmrc" || rm -f "$dt_tree/etc/npmrc"
  fi
  dt_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  for var in "${DT_PROXY_VARS[@]}"; do
    [ -z "${!var:-}" ] || dt_env+=("$var=${!var}")
  done
}

# This machine's CA bundle settings, once ca-certificates is in the tree.
dt_add_ca_env() {
  local var
  for var in "${DT_CA_VARS[@]}"; do
    if [ -n "${!var:-}" ] && [ -e "$dt_tree/${!var}" ]; then
      dt_env+=("$var=${!var}")
    fi
  done
}

# This machine's own CAs must be in the tree's bundle, for apt, git and npm:
# prints their number, or the first one missing and fails.
dt_check_local_cas() {
  local cert key_line count=0
  for cert in /usr/local/share/ca-certificates/*.crt /usr/local/share/ca-certificates/*/*.crt; do
    [ -f "$cert" ] || continue
    key_line=$(awk '/-----BEGIN CERTIFICATE-----/ { getline; print; exit }' "$cert")
    [ -n "$key_line" ] || continue
    if grep -qF -- "$key_line" "$dt_tree/etc/ssl/certs/ca-certificates.crt" 2>/dev/null; then
      count=$((count + 1))
    else
      echo "${cert##*/}"
      return 1
    fi
  done
  echo "$count"
}

# The line of a log most likely to say what went wrong.
dt_first_error() {
  local pattern line
  for pattern in '(^|[[:space:]:])([Ee]rror|ERROR):' \
                 'No such file or directory|command not found|: not found$|No space left' \
                 '^E: |fatal:|CMake Error|Traceback' \
                 '^FAIL|FAILED'; do
    line=$(grep -m1 -E "$pattern" "$1" || true)
    [ -z "$line" ] || { echo "${line:0:240}"; return; }
  done
  line=$(grep -v '^[[:space:]]*$' "$1" | tail -n1 || true)
  echo "${line:0:240}"
}
