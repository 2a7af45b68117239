#!/usr/bin/env bash
# Developer entry point: ./dev.sh run | test | bench
# Installs the Debian packages the build needs, configures, builds and runs.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  # toolchain
  cmake g++ pkg-config ninja-build
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n
  libqt6sql6-sqlite libqt6svg6 qt6-image-formats-plugins libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-dialogs qml6-module-qttest qml6-module-qt-labs-settings qml6-module-qt-labs-folderlistmodel
  # codecs and metadata
  libjpeg62-turbo-dev libwebp-dev libimagequant-dev libzopfli-dev zopfli liblodepng-dev
  libdeflate-dev libexiv2-dev libheif-dev libavif-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  procps dbus-daemon pngcheck libimage-exiftool-perl webp libheif-examples libavif-bin libjpeg-turbo-progs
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
JOBS=$(nproc)

configure_and_build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@"
  cmake --build "$BUILD_DIR" -j "$JOBS"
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
    configure_and_build
    export QT_QPA_PLATFORM=offscreen
    cd "$BUILD_DIR"
    ctest --output-on-failure -j "$JOBS" --timeout 900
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
    echo "usage: $0 run | test | bench" >&2
    exit 2
    ;;
esac
