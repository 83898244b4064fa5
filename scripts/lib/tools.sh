# Sourced by the scripts: makes sure the cross compiler, GoogleTest's sources
# and Wine are there, installing them with apt-get when run as root.

torvane_missing_tools() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v i686-w64-mingw32-g++ >/dev/null || missing+=(g++-mingw-w64-i686-posix)
  command -v i686-w64-mingw32-windres >/dev/null || missing+=(binutils-mingw-w64-i686)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  command -v python3 >/dev/null || missing+=(python3)
  # The signing tests and scripts/verify; the manifests' tests read YAML.
  command -v osslsigncode >/dev/null || missing+=(osslsigncode)
  command -v openssl >/dev/null || missing+=(openssl)
  python3 -c 'import yaml' 2>/dev/null || missing+=(python3-yaml)
  command -v cppcheck >/dev/null || missing+=(cppcheck)
  # The workflow linters come from the npm registry.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  command -v wine >/dev/null || missing+=(wine)
  # A 64-bit prefix needs the 64-bit loader; the program itself is 32-bit.
  [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
  [ -x /usr/lib/wine/wine ] || missing+=(wine32:i386)
  printf '%s\n' "${missing[@]}"
}

torvane_ensure_tools() {
  local missing
  missing=$(torvane_missing_tools | tr '\n' ' ')
  missing=${missing% }
  [ -z "$missing" ] && return 0

  local commands=""
  case " $missing " in
    *":i386 "*) commands="dpkg --add-architecture i386 && " ;;
  esac
  commands+="apt-get update && apt-get install -y --no-install-recommends $missing"

  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "Missing: $missing" >&2
    echo "Install them as root with:" >&2
    echo "  $commands" >&2
    return 1
  fi
  echo "Installing: $missing" >&2
  if ! { [[ $commands != dpkg* ]] || dpkg --add-architecture i386; } ||
     ! apt-get update -q ||
     ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
         --no-install-recommends $missing; then
    echo "Installing failed. Run as root:" >&2
    echo "  $commands" >&2
    return 1
  fi
  missing=$(torvane_missing_tools | tr '\n' ' ')
  if [ -n "${missing% }" ]; then
    echo "Still missing after installing: $missing" >&2
    return 1
  fi
}

torvane_wine_env() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
}

# Free space, in MB, on the file system that holds $1 (made if missing).
torvane_free_mb() {
  mkdir -p "$1"
  df -Pm "$1" | awk 'NR == 2 { print $4 }'
}

# A test run needs room for the two booted Wine templates, unless they are
# there already, and for the copies and the build. Running short shows up
# as failing tests of every kind; this says so once, up front.
torvane_check_disk_for_tests() {
  local build=$1 need=300 free
  [ -f "$build/wine/template-win64.stamp" ] || need=$((need + 1400))
  [ -f "$build/wine/template-win32.stamp" ] || need=$((need + 650))
  free=$(torvane_free_mb "$build")
  if [ "$free" -lt "$need" ]; then
    echo "scripts/test: not enough disk space: $free MB free for build/, and this run needs about $need MB; free some space and run it again" >&2
    return 1
  fi
}
