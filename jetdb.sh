#!/usr/bin/env bash
# Sets up, builds and starts the program, or runs every test.
#   ./jetdb.sh run    install what is missing, build, start the program
#   ./jetdb.sh test   install what is missing, build, run the tests
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
  libsqlcipher-dev sqlcipher
  fonts-ipafont-gothic
  libgtest-dev libgmock-dev libbenchmark-dev libgl-dev
  clang libclang-rt-14-dev
)
build=build
jobs=$(nproc)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local options=()
  # CI builds treat warnings as errors.
  [[ -n ${CI:-} ]] && options+=(-DJETDB_WERROR=ON)
  cmake -S . -B "$build" "${options[@]}"
  cmake --build "$build" -j"$jobs"
}

case ${1:-} in
  run)
    install_missing
    configure_and_build
    # The program keeps its database at "..\TEST.mdb", relative to where it
    # runs: started in build/, that is TEST.mdb in this directory.
    cd "$build" && exec ./app/jetdb
    ;;
  test)
    install_missing
    configure_and_build
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j"$jobs"
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
