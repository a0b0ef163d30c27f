#!/usr/bin/env bash
# Sets up a Debian 12 or 13 machine for the flasher and builds it, then starts it or runs the
# tests.
#   ./setup.sh run     install what is missing, build the program, start the window
#   ./setup.sh test    install what is missing, build everything, run every test
#   ./setup.sh build   install what is missing and build the program
#   ./setup.sh package install what is missing, build, and make the Debian package here
# FLASHER_CATALOGUE_URL=https://host[:port] ./setup.sh ... builds against that catalogue server.
# CMAKE_BUILD_PARALLEL_LEVEL=N ./setup.sh ... builds with N jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")"

action=${1:-run}
case "$action" in run | test | build | package) ;; *)
  echo "usage: $0 run|test|build|package" >&2
  exit 2
  ;;
esac

packages=(build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins qt6-serialport-dev libcurl4-openssl-dev
  ca-certificates fonts-dejavu-core python3 openssl
  dpkg-dev file desktop-file-utils xvfb x11-apps xdotool
  dbus-daemon at-spi2-core python3-pyatspi
  lintian appstream man-db)
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
updated=false
apt_update() {
  $updated || "${as_root[@]}" apt-get update
  updated=true
}
# The sanitizer builds and the fuzz targets (clang, its runtimes, the symbolizer): tests only.
# They use the release's own clang, whose version is part of the runtimes' and the
# symbolizer's package names.
if [ "$action" = test ]; then
  # shellcheck disable=SC1091
  . /etc/os-release
  case "${ID:-}:${VERSION_ID:-}" in
  debian:12) clang_version=14 ;;
  debian:13) clang_version=19 ;;
  *)
    # Another release: the version its unversioned clang package stands for.
    apt_update
    clang_version=$(apt-cache depends clang 2>/dev/null |
      sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
    if [ -z "$clang_version" ]; then
      echo "$0: cannot tell which clang ${PRETTY_NAME:-this system} has" >&2
      exit 1
    fi
    ;;
  esac
  packages+=("clang-$clang_version" "libclang-rt-$clang_version-dev" "llvm-$clang_version")
  # The formatter the check of .ci/format is pinned to: Debian 12's, on any release that has
  # it; elsewhere the check says it is skipped.
  if [ "${ID:-}:${VERSION_ID:-}" = debian:12 ] ||
    apt-cache show clang-format-14 >/dev/null 2>&1; then
    packages+=(clang-format-14)
  fi
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  apt_update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

configure=(-S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -z "${FLASHER_CATALOGUE_URL:-}" ] || configure+=("-DFLASHER_CATALOGUE_URL=$FLASHER_CATALOGUE_URL")
cmake "${configure[@]}"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# Running and installing need only the program and its packaging files; `test` and `package`
# build the rest (the tests, the benchmarks) in the same folder.
case "$action" in
run | build) cmake --build build -j "$jobs" --target velkor-flasher packaging_files ;;
*) cmake --build build -j "$jobs" ;;
esac

case "$action" in
run)
  # The program reads background.png from its working directory.
  cd assets
  exec ../build/flasher/velkor-flasher
  ;;
test)
  # Each stage goes on after another's failure; the last line names every stage that failed,
  # and the one under way if a build in it ended the run.
  failed=()
  # shellcheck disable=SC2317 # called from the exit trap
  summary() {
    local status=$? list
    [ "$status" -eq 0 ] || [ -z "$stage" ] || failed+=("$stage (which ended the run)")
    if ((${#failed[@]} == 0)); then
      echo "== ./setup.sh test: every stage passed"
    else
      printf -v list '%s; ' "${failed[@]}"
      echo "== ./setup.sh test: ${#failed[@]} stage(s) failed: ${list%; }"
    fi
  }
  trap summary EXIT
  stage="the formatting check"
  echo "== Formatting"
  .ci/format --check || failed+=("$stage")
  stage="the suite"
  # Two tests at a time, as the suite is written to take: most of a test is waiting.
  ctest --test-dir build --output-on-failure -j2 || failed+=("$stage")
  # Every benchmark once, small and short, added to the tree just built: one that no longer
  # runs fails here. bench/run installs what the benchmarks need; the figures are its own.
  stage="the benchmarks' smoke run"
  echo "== Benchmarks, one short round"
  bench/run --smoke --build-dir build || failed+=("$stage")
  # The README's pictures are retaken by a script of their own: that it still works is checked
  # with its pictures kept out of docs/.
  stage="the screenshots' smoke run"
  echo "== Screenshots, a smoke run"
  python3 docs/make_screenshots.py --smoke || failed+=("$stage")
  # The whole suite again under AddressSanitizer and UBSan, with the fuzz targets in the same
  # tree; then the threaded tests under ThreadSanitizer. Each goes on after a failure, so that
  # one run shows every finding.
  sanitizer_build() {
    cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_COMPILER=clang++-$clang_version" \
      "-DFLASHER_SYMBOLIZER=$(command -v "llvm-symbolizer-$clang_version")" \
      "-DFLASHER_SANITIZE=$2" "${@:3}" >/dev/null
  }
  stage="the suite under AddressSanitizer and UBSan"
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
  sanitizer_build build-asan address,undefined -DFLASHER_FUZZ=ON
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j2 || failed+=("$stage")
  stage="the fuzz targets"
  echo "== Fuzzing"
  fuzz/run.sh 30 || failed+=("$stage")
  stage="the threaded tests under ThreadSanitizer"
  echo "== ThreadSanitizer"
  sanitizer_build build-tsan thread
  cmake --build build-tsan --target test_flash_run test_window -j "$jobs"
  ctest --test-dir build-tsan -R '^(test_flash_run|test_window)$' --output-on-failure -j2 ||
    failed+=("$stage")
  stage=
  ((${#failed[@]} == 0))
  ;;
package)
  # The package installs under /usr, whatever prefix the build folder was configured with.
  rm -rf build/package
  cpack --config build/CPackConfig.cmake -B build/package
  deb=$(cd build/package && ls velkor-flasher_*.deb)
  mv "build/package/$deb" .
  echo "Made ./$deb; install it with: sudo apt-get install ./$deb"
  ;;
esac
