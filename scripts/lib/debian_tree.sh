# Sourced by try-on-debian and rehearse-ci: a minimal Debian 12 or 13 tree
# made with debootstrap from the mirror this machine's apt uses, the mounts a
# chroot into it needs, this machine's network settings passed in, and the
# cleaning up of all of it, whether the run passes, fails or is stopped.
#
# The caller sets, before calling these:
#   me        its name, for one-line refusals;
#   base      the folder of its trees, caches and logs;
#   checkout  the checkout's own path;
# and for each tree, through debian_tree_select: tree, label, release,
# codename. keep=1 leaves a tree in place (unmounted) when it is released.

# The tree after scripts/test, measured: 5.2 GB on Debian 12 (3.3 GB of
# system with the tools, 1.9 GB of build/: the two Wine templates, booted,
# the copies made of them, and the build), 5.8 GB on Debian 13; the caches
# of .debs beside it, 0.5 GB per release.
DEBIAN_TREE_NEED_MB=7000

# This machine's network settings that commands in a tree get: the proxies,
# and the CA bundle settings that name a file the tree has.
DEBIAN_TREE_PROXY_VARS=(http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY all_proxy ALL_PROXY)
DEBIAN_TREE_CA_VARS=(SSL_CERT_FILE SSL_CERT_DIR NODE_EXTRA_CA_CERTS GIT_SSL_CAINFO CURL_CA_BUNDLE REQUESTS_CA_BUNDLE)

debian_codename() {
  case $1 in 12) echo bookworm ;; 13) echo trixie ;; *) return 1 ;; esac
}

# debian_tree_select RELEASE LABEL: the tree the functions below work on.
debian_tree_select() {
  release=$1 label=$2
  codename=$(debian_codename "$release")
  tree=$base/$release
}

rel() { echo "${1#"$checkout"/}"; }

# debootstrap, the archive's keys and git on this machine, installed when
# missing; exit 3 with the apt-get command when that cannot be done.
debian_tree_host_tools() {
  local missing=("$@")
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] ||
    missing+=(debian-archive-keyring)
  command -v git >/dev/null || missing+=(git)
  [ ${#missing[@]} -gt 0 ] || return 0
  if ! command -v apt-get >/dev/null; then
    echo "$me: needs ${missing[*]}: install Debian's package(s) ${missing[*]}" >&2
    exit 3
  fi
  echo "${label:-$me}: installing ${missing[*]} on this machine" >&2
  if ! { apt-get -o DPkg::Lock::Timeout=600 update -q && DEBIAN_FRONTEND=noninteractive \
           apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"; } \
         </dev/null >/dev/null 2>&1; then
    echo "$me: installing ${missing[*]} failed; run as root: apt-get update && apt-get install ${missing[*]}" >&2
    exit 3
  fi
}

debian_tree_refuse_blanks() {
  case $base in
    *[[:space:]]*)
      echo "$me: the checkout's path has a blank in it; mount points there are not handled" >&2
      exit 2 ;;
  esac
}

# ---------------------------------------------------------------- cleaning up

mounted=() child=""

# Runs a command in a session of its own and waits for it, so that a
# signal to this script is handled at once and ends the command's whole
# group. Its status goes to child_status.
run_child() {
  child_status=0
  setsid -w "$@" &
  child=$!
  wait "$child" || child_status=$?
  child=""
}

end_child() {
  [ -n "$child" ] || return 0
  kill -TERM -- "-$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null
  sleep 1
  kill -KILL -- "-$child" 2>/dev/null || true
  wait "$child" 2>/dev/null
  child=""
}

# Processes whose root is the tree or inside it: Wine servers and services
# outlive the commands that started them.
tree_pids() {
  local proc root
  for proc in /proc/[0-9]*; do
    root=$(readlink "$proc/root" 2>/dev/null) || continue
    case $root in "$tree"|"$tree"/*) echo "${proc#/proc/}" ;; esac
  done
}

kill_tree_processes() {
  local pids round
  pids=$(tree_pids)
  [ -n "$pids" ] || return 0
  echo "$label: ending $(echo $pids | wc -w) process(es) still running in the tree (Wine's servers and services outlive their commands)" >&2
  kill -TERM $pids 2>/dev/null || true
  for round in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.5
    pids=$(tree_pids)
    [ -n "$pids" ] || return 0
  done
  kill -KILL $pids 2>/dev/null || true
  for round in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.5
    [ -n "$(tree_pids)" ] || return 0
  done
  echo "$label: processes still in the tree after SIGKILL: $(tree_pids | tr '\n' ' ')" >&2
}

# Mount points at or under the tree, deepest first.
tree_mounts() {
  findmnt -rn -o TARGET | awk -v t="$tree" \
    '$0 == t || index($0, t "/") == 1' | sort -r
}

undo_mounts() {
  local i m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null ||
      echo "$label: could not unmount $m" >&2
  done
  mounted=()
  # Anything else mounted in the tree (by a step, or a run cut short).
  for m in $(tree_mounts); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null ||
      echo "$label: could not unmount $m" >&2
  done
}

remove_tree() {
  [ -e "$tree" ] || return 0
  if [ -n "$(tree_mounts)" ]; then
    echo "$label: not removing $tree: still mounted there: $(tree_mounts | tr '\n' ' ')" >&2
    return 1
  fi
  # --one-file-system: never into a mount, should one have come back.
  rm -rf --one-file-system "$tree"
}

# Ends what runs in the tree, unmounts it and removes it, or keeps it with
# keep=1; 1 when something is still mounted or could not be removed.
debian_tree_release() {
  [ -n "${tree:-}" ] || return 0
  end_child
  kill_tree_processes
  undo_mounts
  if [ -n "$(tree_mounts)" ]; then
    echo "$label: STILL MOUNTED after cleaning up: $(tree_mounts | tr '\n' ' ')" >&2
    return 1
  elif [ "${keep:-0}" = 1 ] && [ -d "$tree" ]; then
    echo "$label: tree kept in $(rel "$tree") (nothing mounted, no process in it)"
  else
    remove_tree || return 1
  fi
}

# A tree left by an earlier run (--keep, or a run that was killed) goes.
debian_tree_clear() {
  kill_tree_processes
  undo_mounts
  remove_tree
}

# Releases the tree on every way out. A signal may come while a step's
# output goes to its log: what cleaning up says goes where the script's own
# output goes.
debian_tree_traps() {
  exec 7>&1 8>&2
  signal=""
  trap debian_tree_on_exit EXIT
  trap 'signal=SIGINT; exit 130' INT
  trap 'signal=SIGTERM; exit 143' TERM
  trap 'signal=SIGHUP; exit 129' HUP
}
debian_tree_on_exit() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  exec 1>&7 2>&8
  [ -z "$signal" ] || echo "${label:-$me}: stopped by $signal; cleaning up"
  debian_tree_release || { [ "$status" != 0 ] || status=1; }
  exit "$status"
}

debian_tree_check_disk() {
  local free_mb
  free_mb=$(df -Pm "$base" | awk 'NR == 2 { print $4 }')
  if [ "$free_mb" -lt "$DEBIAN_TREE_NEED_MB" ]; then
    echo "$me: not enough disk space: $free_mb MB free for $(rel "$base"), and a tree needs about $DEBIAN_TREE_NEED_MB MB (the tree after scripts/test, and the download caches); free some space and run it again" >&2
    exit 3
  fi
}

# ------------------------------------------------------------ making the tree

# The Debian mirror this machine's apt uses, if there is a plain one.
host_uris() {
  local files=() file
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && files+=("$file")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*deb[[:space:]]/ {
      sub(/^[[:space:]]*deb[[:space:]]+/, "")
      if ($0 ~ /^\[/) sub(/^\[[^]]*\][[:space:]]*/, "")
      split($0, f, /[[:space:]]+/); print f[1]; next
    }
    /^URIs:/ { for (i = 2; i <= NF; i++) print $i }
  ' "${files[@]}" | grep -E '^https?://' || true
}
pick_uri() {  # $1: the path's last part, debian or debian-security
  host_uris | sed 's:/*$::' | grep -m1 -E "/$1\$" || echo "http://deb.debian.org/$1"
}

# mirror and security, from TRY_ON_DEBIAN_MIRROR and
# TRY_ON_DEBIAN_SECURITY_MIRROR or this machine's apt; apt's proxy for
# debootstrap's wget, which does not read it.
debian_tree_network() {
  mirror=${TRY_ON_DEBIAN_MIRROR:-$(pick_uri debian)}
  security=${TRY_ON_DEBIAN_SECURITY_MIRROR:-$(pick_uri debian-security)}
  if [ -z "${http_proxy:-}" ]; then
    local apt_proxy
    apt_proxy=$(apt-config dump 2>/dev/null |
                sed -n 's/^Acquire::http::Proxy "\(.*\)";$/\1/p' | head -n1)
    [ -z "$apt_proxy" ] || export http_proxy=$apt_proxy
  fi
}

# debootstrap --variant=minbase into the tree, the .debs kept in the cache;
# exit 3, with the log and its first error line, when it fails.
debian_tree_debootstrap() {
  local log=$1 include=() start status seconds error
  # Over https the tree's apt needs the CAs before it can install them.
  case $mirror in https:*) include=(--include=ca-certificates) ;; esac
  mkdir -p "$base/cache/debootstrap-$codename"
  start=$(date +%s)
  run_child debootstrap --variant=minbase --arch=amd64 "${include[@]}" \
    --cache-dir="$base/cache/debootstrap-$codename" \
    "$codename" "$tree" "$mirror" </dev/null >"$log" 2>&1
  status=$child_status
  seconds=$(($(date +%s) - start))
  if [ "$status" != 0 ]; then
    if [ -f "$tree/debootstrap/debootstrap.log" ]; then
      { echo; echo "--- $tree/debootstrap/debootstrap.log"; cat "$tree/debootstrap/debootstrap.log"; } >>"$log"
    fi
    echo "$label: could not make the tree: debootstrap $codename from $mirror FAILED (exit $status, $seconds s); log: $(rel "$log")"
    error=$(grep -m1 -E '^E: |^W: .*(fail|Fail)|rror|No space left' "$log" || true)
    [ -z "$error" ] || echo "$label:   first error line: ${error:0:240}"
    exit 3
  fi
  echo "$label: made the tree: debootstrap --variant=minbase $codename from $mirror: ok ($seconds s, $(du -sxm "$tree" | cut -f1) MB)"
}

# What a chroot needs. Each is made private so that nothing mounted in the
# tree shows up on the host, or the other way round.
mount_in_tree() {  # target, then mount's arguments
  local target=$tree/$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
  mount --make-private "$target"
}

# debian_tree_mount host|container [SHM_SIZE]: proc, a read-only sys, and
# either this machine's /dev or the few devices a container has, with a
# /dev/pts of its own; a /dev/shm; apt's downloads kept in the cache.
debian_tree_mount() {
  local dev=$1 shm_size=${2:-}
  mount_in_tree proc -t proc -o nosuid,nodev,noexec proc
  mount_in_tree sys -t sysfs -o ro,nosuid,nodev,noexec sysfs
  if [ "$dev" = host ]; then
    mount_in_tree dev --bind /dev
    mount_in_tree dev/pts --bind /dev/pts
  else
    mount_in_tree dev -t tmpfs -o nosuid,mode=755,size=65536k tmpfs
    local node name major minor
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
      IFS=: read -r name major minor <<<"$node"
      mknod -m 666 "$tree/dev/$name" c "$major" "$minor"
    done
    ln -s /proc/self/fd "$tree/dev/fd"
    ln -s /proc/self/fd/0 "$tree/dev/stdin"
    ln -s /proc/self/fd/1 "$tree/dev/stdout"
    ln -s /proc/self/fd/2 "$tree/dev/stderr"
    ln -s pts/ptmx "$tree/dev/ptmx"
    mount_in_tree dev/pts -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5,nosuid,noexec devpts
    mount_in_tree dev/mqueue -t mqueue -o nosuid,nodev,noexec mqueue
  fi
  mount_in_tree dev/shm -t tmpfs -o "nosuid,nodev,mode=1777${shm_size:+,size=$shm_size}" shm
  mkdir -p "$base/cache/apt-$codename"
  mount_in_tree var/cache/apt/archives --bind "$base/cache/apt-$codename"
}

# The sources as in CI's debian container (main, updates and security), no
# services started by packages, as in Debian's container images, and this
# machine's network: the resolver, apt's proxy, a TLS-inspecting proxy's
# CAs and npm's settings for them. Sets chroot_env: a container's
# environment with this machine's proxies.
debian_tree_configure() {
  rm -f "$tree/etc/apt/sources.list"
  cat >"$tree/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
  chmod 755 "$tree/usr/sbin/policy-rc.d"

  cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
  local file var
  for file in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    if [ -f "$file" ] && grep -qi 'proxy' "$file"; then
      cp "$file" "$tree/etc/apt/apt.conf.d/${file##*/}"
    fi
  done
  mkdir -p "$tree/usr/local/share/ca-certificates"
  if [ -d /usr/local/share/ca-certificates ]; then
    cp -a /usr/local/share/ca-certificates/. "$tree/usr/local/share/ca-certificates/"
  fi
  if [ -f /etc/npmrc ]; then
    grep -E '^[[:space:]]*(cafile|ca|proxy|https-proxy|noproxy|strict-ssl)[[:space:]]*=' \
      /etc/npmrc >"$tree/etc/npmrc" || rm -f "$tree/etc/npmrc"
  fi

  chroot_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  for var in "${DEBIAN_TREE_PROXY_VARS[@]}"; do
    [ -z "${!var:-}" ] || chroot_env+=("$var=${!var}")
  done
}

# This machine's CA bundle settings, once ca-certificates is in the tree.
add_ca_env() {
  local var
  for var in "${DEBIAN_TREE_CA_VARS[@]}"; do
    if [ -n "${!var:-}" ] && [ -e "$tree/${!var}" ]; then
      chroot_env+=("$var=${!var}")
    fi
  done
}

# This machine's own CAs must be in the tree's bundle, for apt, git and npm.
# Sets local_cas to their number; names the first one missing and fails.
debian_tree_check_local_cas() {
  local cert key_line
  local_cas=0
  for cert in /usr/local/share/ca-certificates/*.crt /usr/local/share/ca-certificates/*/*.crt; do
    [ -f "$cert" ] || continue
    key_line=$(awk '/-----BEGIN CERTIFICATE-----/ { getline; print; exit }' "$cert")
    [ -n "$key_line" ] || continue
    if grep -qF -- "$key_line" "$tree/etc/ssl/certs/ca-certificates.crt" 2>/dev/null; then
      local_cas=$((local_cas + 1))
    else
      missing_ca=${cert##*/}
      return 1
    fi
  done
}

# The line of a log most likely to say what went wrong: a compiler's or
# tool's error, else a missing file or command, else apt's or CMake's or
# Python's, else a harness's FAIL, else the project script's last word.
first_error() {
  local pattern line
  for pattern in '(^|[[:space:]:])([Ee]rror|ERROR):' \
                 'No such file or directory|command not found|: not found$|No space left' \
                 '^E: |fatal:|CMake Error|Traceback' \
                 '^FAIL|FAILED'; do
    line=$(grep -m1 -E "$pattern" "$1" || true)
    [ -z "$line" ] || { echo "${line:0:240}"; return; }
  done
  line=$(grep -E '^scripts/' "$1" | tail -n1 || true)
  # Else the log's last word, which a script that stops says last.
  [ -n "$line" ] || line=$(grep -v '^[[:space:]]*$' "$1" | tail -n1 || true)
  echo "${line:0:240}"
}
