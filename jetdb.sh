#!/usr/bin/env bash
# Sets up, builds and starts the program, or runs every test.
#   ./jetdb.sh run    install what running needs, build, start the program
#   ./jetdb.sh test   install what the tests need too, build, run the tests under the sanitizers
#   ./jetdb.sh package  install what packaging needs, build with Debian's flags, make the .deb
set -euo pipefail
cd "$(dirname "$0")"

# What building and running need.
run_packages=(
  cmake g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
  fonts-ipafont-gothic libgl-dev libssl-dev libcsv-dev libroaring-dev libpq-dev libicu-dev
  libkeyutils-dev
)
# What the tests, the benchmarks and the fuzz build need besides. The
# PostgreSQL tests start a server of their own from Debian's server programs,
# with certificates made by the openssl command; the desktop test an X server
# with a window manager; the kept-key tests read and plant keys with keyctl.
# lld and Ninja only make the builds faster.
test_packages=(
  sqlcipher libgtest-dev libgmock-dev libbenchmark-dev keyutils
  clang libclang-rt-dev lld ninja-build
  postgresql openssl
  xvfb openbox xdotool x11-utils
)
# SQLCipher 4.6 or newer, the same rule as CMakeLists.txt's; Debian 12 has
# it only in its backports suite.
sqlcipher_packages=(libsqlcipher-dev)
sqlcipher_minimum=4.6
build=build
jobs=$(nproc)

sudo=()
((EUID == 0)) || sudo=(sudo)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# The version apt would install of a package, or nothing.
candidate_version() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | head -n 1
}

installed_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true
}

# True when the Debian version $1 of a SQLCipher package is new enough.
sqlcipher_new_enough() {
  [[ -n $1 && $1 != "(none)" ]] && dpkg --compare-versions "$1" ge "$sqlcipher_minimum"
}

# The mirror the machine's own Debian entry uses, read from its source list.
debian_mirror() {
  local codename=$1
  {
    grep -hs -E "^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[a-z]+://[^[:space:]]+[[:space:]]+$codename[[:space:]]" \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/'
    # deb822 entries: the URIs of a stanza whose Suites name the release.
    awk -v want="$codename" '
      /^[[:space:]]*$/ { if (suite && uri) print uri; suite = 0; uri = ""; next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == want) suite = 1 }
      END { if (suite && uri) print uri }
    ' /etc/apt/sources.list.d/*.sources 2>/dev/null
  } | head -n 1
}

# Makes SQLCipher 4.6 installable: the release's own suite when it has it,
# else the release's backports suite on the machine's own mirror.
sqlcipher4_source() {
  sqlcipher_new_enough "$(candidate_version libsqlcipher-dev)" && return 0
  local codename suite mirror list=/etc/apt/sources.list.d/jetdb-backports.list
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  suite="$codename-backports"
  if ! grep -rqs -E "(^|[[:space:]])$suite([[:space:]]|$)" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    mirror=$(debian_mirror "$codename")
    if [[ -z $codename || -z $mirror ]]; then
      echo "SQLCipher $sqlcipher_minimum or newer is not available and no Debian entry was found in the source list to add $suite to." >&2
      exit 1
    fi
    echo "Adding $suite ($mirror) to $list, for SQLCipher only"
    printf '# Written by jetdb.sh: SQLCipher comes from here; nothing else is taken from it.\ndeb %s %s main\n' \
      "$mirror" "$suite" | "${sudo[@]}" tee "$list" >/dev/null
  fi
  "${sudo[@]}" apt-get update
  sqlcipher_new_enough "$(candidate_version libsqlcipher-dev)" && return 0
  # Backports are never chosen on their own: name the suite per package.
  sqlcipher_from="/$suite"
}

# Runs "$@" with no service started by what it installs: Debian's postgresql
# would start a cluster of its own, which no test uses. A policy the machine
# already has is left as it is.
without_service_starts() {
  local policy=/usr/sbin/policy-rc.d
  if [[ -e $policy ]]; then
    "$@"
    return
  fi
  printf '#!/bin/sh\n# Written by jetdb.sh while it installs packages: no service starts.\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  local status=0
  "$@" || status=$?
  "${sudo[@]}" rm -f "$policy"
  trap - EXIT
  return "$status"
}

# One install at a time from this checkout, since CI builds the package
# while the tests run; the lock is taken on this script's own file.
install_missing() {
  local lock
  exec {lock}<jetdb.sh
  flock "$lock"
  install_missing_now "$@"
  exec {lock}<&-
}

install_missing_now() {
  local wanted=("${run_packages[@]}")
  [[ $1 == test ]] && wanted+=("${test_packages[@]}")
  local missing=() p
  for p in "${wanted[@]}"; do installed "$p" || missing+=("$p"); done
  local need_sqlcipher=0
  for p in "${sqlcipher_packages[@]}" "${wanted[@]}"; do
    [[ $p == *sqlcipher* ]] || continue
    installed "$p" && sqlcipher_new_enough "$(installed_version "$p")" || need_sqlcipher=1
  done
  ((${#missing[@]} + need_sqlcipher)) || return 0

  "${sudo[@]}" apt-get update
  sqlcipher_from=
  ((need_sqlcipher)) && sqlcipher4_source
  local picked=()
  for p in "${missing[@]}"; do [[ $p == *sqlcipher* ]] || picked+=("$p"); done
  if ((need_sqlcipher)); then
    for p in "${sqlcipher_packages[@]}" "${wanted[@]}"; do
      [[ $p == *sqlcipher* ]] && picked+=("$p$sqlcipher_from")
    done
    # The library itself, so it cannot stay behind at 3.x.
    [[ -n $sqlcipher_from ]] && picked+=("libsqlcipher1$sqlcipher_from")
  fi
  echo "Installing: ${picked[*]}"
  without_service_starts "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${picked[@]}"
}

configure_and_build() {
  local options=()
  command -v ccache >/dev/null && options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Ninja keeps every processor busy to the end of a build, where make's
  # folders wait on each other; a folder already made keeps its generator.
  [[ ! -e $build/CMakeCache.txt ]] && command -v ninja >/dev/null && options+=(-G Ninja)
  cmake -S . -B "$build" "${options[@]}" "$@"
  cmake --build "$build" -j"$jobs"
}

case ${1:-} in
  run)
    install_missing run
    configure_and_build -DJETDB_TESTS=OFF
    # The program keeps its database at "..\TEST.mdb", relative to where it
    # runs: started in build/, that is TEST.mdb in this directory.
    cd "$build" && exec ./app/jetdb
    ;;
  test)
    install_missing test
    # A folder of its own, built once for every test under AddressSanitizer
    # and UndefinedBehaviorSanitizer, at -O1 as they advise (which also
    # compiles in half the time of -O2); build/ keeps the optimised program
    # that `run` starts. -g1 keeps every function, inlined call and line a
    # report names, leaves out what a debugger shows of variables, and
    # builds in a fifth less time.
    build=build-test
    configure_and_build -DJETDB_TESTS=ON -DJETDB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"
    # Any report fails the test that caused it; UBSan stops at the first one.
    # Many tests spend their time waiting on another process, a lock or a
    # server, so twice as many run as there are cores.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j"$((2 * jobs))"
    ;;
  package)
    # CPack's Debian generator, dpkg-shlibdeps, and the checks on the result.
    run_packages+=(dpkg-dev file desktop-file-utils appstream man-db libglib2.0-bin lintian python3-debian)
    install_missing run
    # A build of its own, with Debian's hardening flags, as a Debian package has.
    build=build-package
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    configure_and_build -DJETDB_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
    (cd "$build" && cpack -G DEB)
    ;;
  *)
    echo "usage: $0 run|test|package" >&2
    exit 2
    ;;
esac
