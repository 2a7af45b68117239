#!/usr/bin/env bash
# Developer entry point: ./dev.sh run | test [--sanitize | --thread] | bench | fuzz [SECONDS [NAME...]]
# Installs the Debian packages the build needs, configures, builds and runs.
#   test --sanitize  the suite under AddressSanitizer and UndefinedBehaviorSanitizer, all but the
#                    size-accuracy programs (clang, build folder build-sanitize)
#   test --thread    the PNG optimiser's tests, whose zopfli work runs on a pool, under
#                    ThreadSanitizer (clang, build folder build-thread)
#   fuzz [SECONDS [NAME...]]  builds the libFuzzer targets of fuzz/ (build folder build-fuzz) and
#                    runs each, or only those named (Zopfli for fuzz/ZopfliFuzz.cpp), for SECONDS
#                    (default 60), seeded from fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  # toolchain
  cmake g++ pkg-config ninja-build ccache
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n
  libqt6sql6-sqlite libqt6svg6 qt6-image-formats-plugins libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-dialogs qml6-module-qttest qml6-module-qt-labs-settings qml6-module-qt-labs-folderlistmodel
  # the documents compiled into the program: qmlcachegen's code includes Qt's private QML headers
  qt6-declarative-private-dev
  # codecs and metadata
  libjpeg62-turbo-dev libwebp-dev libimagequant-dev libzopfli-dev libzopfli1 zopfli liblodepng-dev
  libdeflate-dev zlib1g-dev libexiv2-dev libheif-dev libavif-dev
  # the program's allocator
  libjemalloc-dev
  # sanitizer suite and fuzzing
  clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  procps dbus-daemon pngcheck libimage-exiftool-perl webp libheif-examples libavif-bin libjpeg-turbo-progs pngquant optipng attr
  imagemagick libvips-tools
  python3 openssl
  # closing the program's window from the start-up tests, as a window manager does
  libx11-dev
  # checking the installed desktop entry
  desktop-file-utils
  # running the window headless
  xvfb xauth x11-apps
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

# The compiler cache lives in the home folder, so a fresh clone anywhere builds from it: paths
# below the checkout are hashed relative to it, and the working directory is left out.
configure_and_build() {
  local cache=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
    cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    "${cache[@]}" "$@"
  # BUILD_TARGET: one target or several, separated by spaces.
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j "$JOBS" ${BUILD_TARGET:+--target $BUILD_TARGET}
}

# Sanitizer runtime settings shared by the sanitized suite and the fuzzers. Every report ends
# the process with an error; leaks are checked at exit, with the one known library leak
# suppressed in tests/sanitizer/lsan.supp.
sanitizer_environment() {
  # Allocation stacks are unwound the slow way: Debian's libraries have no frame pointers, and
  # the suppression must see x265_encoder_open on the stack of the allocation it names.
  export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:check_initialization_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
}

run_fuzzers() {
  local seconds=$1
  shift
  local workers=$(( JOBS / 2 > 0 ? JOBS / 2 : 1 ))
  local logs="$BUILD_DIR/fuzz-logs"
  mkdir -p "$logs" "$BUILD_DIR/artifacts"
  local targets=()
  if [ $# -gt 0 ]; then
    for name in "$@"; do
      [ -x "$BUILD_DIR/fuzz/fuzz_$name" ] || { echo "no fuzz target $name" >&2; return 1; }
      targets+=("$BUILD_DIR/fuzz/fuzz_$name")
    done
  else
    for f in "$BUILD_DIR"/fuzz/fuzz_*; do
      [ -f "$f" ] && [ -x "$f" ] && targets+=("$f")
    done
  fi
  [ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built" >&2; return 1; }
  echo "Fuzzing ${#targets[@]} targets for ${seconds} s each, ${workers} at a time"

  run_one() {
    local target=$1 name=${1##*/fuzz_}
    local corpus="$BUILD_DIR/corpus/$name"
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$name" ] && cp -n "fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
    # The targets' libraries print to stdout and stderr; libFuzzer keeps its own reports.
    "$target" "$corpus" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
      -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$BUILD_DIR/artifacts/$name-" \
      > "$logs/$name.log" 2>&1
  }

  local pids=() names=() status=0
  for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$workers" ]; do wait -n || true; done
    run_one "$t" &
    pids+=($!)
    names+=("${t##*/fuzz_}")
  done
  for i in "${!pids[@]}"; do
    local name=${names[$i]} log="$logs/${names[$i]}.log" rc=0
    wait "${pids[$i]}" || rc=$?
    local runs execs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    if [ "$rc" -eq 0 ]; then
      printf '%-20s clean   %8s exec/s  %10s runs\n' "$name" "${execs:-?}" "${runs:-?}"
    else
      status=1
      printf '%-20s FAILED (exit %s), log: %s\n' "$name" "$rc" "$log"
      grep -E "ERROR|SUMMARY|Test unit written|runtime error" "$log" | head -20 || true
    fi
  done
  return $status
}

case "${1:-}" in
  run)
    install_missing
    configure_and_build
    if [ ! -x "$BUILD_DIR/Tindrel" ]; then
      echo "The application is not built yet." >&2
      exit 1
    fi
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      echo "No display: starting Tindrel under xvfb-run (a virtual screen of 1600x1000); nothing is shown." >&2
      exec xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD_DIR/Tindrel" "${@:2}"
    fi
    exec "$BUILD_DIR/Tindrel" "${@:2}"
    ;;
  test)
    install_missing
    if [ "${2:-}" = "--sanitize" ]; then
      BUILD_DIR=build-sanitize
      export CC=clang CXX=clang++
      # Without the size-accuracy programs (label accuracy), which the normal suite runs: the
      # code they drive runs here in the preview and estimate tests.
      configure_and_build -DTINDREL_SANITIZE=ON -DTINDREL_BENCH=OFF -DTINDREL_ACCURACY_TESTS=OFF
      sanitizer_environment
      export QT_QPA_PLATFORM=offscreen
      cd "$BUILD_DIR"
      # Instrumented processes are slower and larger: the same parallelism, longer time-outs.
      ctest --output-on-failure -j "$JOBS" --timeout 1800 -LE accuracy
    elif [ "${2:-}" = "--thread" ]; then
      BUILD_DIR=build-thread
      export CC=clang CXX=clang++
      BUILD_TARGET=codecs_PngOptimizerTest configure_and_build -DTINDREL_SANITIZE_THREAD=ON -DTINDREL_BENCH=OFF
      export TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/sanitizer/tsan.supp"
      export QT_QPA_PLATFORM=offscreen
      cd "$BUILD_DIR"
      # The tests that drive the pool work; the others start tool processes, which clang 14's
      # runtime cannot follow through Qt's fork, or the engine's Qt threads, which it cannot see.
      ctest --output-on-failure -j "$JOBS" --timeout 3600 \
        -R '^PngOptimizer\.(DeflateInConcurrentBlocks|SmallPngs|LargeImages|FailedAllocation|CancelBetweenSteps|AJoin|ThePool)'
    else
      configure_and_build
      export QT_QPA_PLATFORM=offscreen
      cd "$BUILD_DIR"
      ctest --output-on-failure -j "$JOBS" --timeout 900
    fi
    ;;
  fuzz)
    install_missing
    BUILD_DIR=build-fuzz
    export CC=clang CXX=clang++
    # Only the targets named are built.
    targets=()
    for name in "${@:3}"; do
      targets+=("fuzz_$name")
    done
    BUILD_TARGET="${targets[*]}" configure_and_build -DTINDREL_FUZZ=ON -DTINDREL_TESTS=OFF -DTINDREL_BENCH=OFF
    sanitizer_environment
    export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0"
    export QT_QPA_PLATFORM=offscreen
    run_fuzzers "${2:-60}" "${@:3}"
    ;;
  bench)
    install_missing
    configure_and_build -DTINDREL_BENCH=ON
    export QT_QPA_PLATFORM=offscreen
    for b in "$BUILD_DIR"/bench/bench_*; do
      [ -x "$b" ] && "$b" "${@:2}"
    done
    ;;
  *)
    echo "usage: $0 run | test [--sanitize | --thread] | bench | fuzz [SECONDS [NAME...]]" >&2
    exit 2
    ;;
esac
