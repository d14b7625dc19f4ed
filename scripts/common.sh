# Shared by ./run and ./test: install what is missing from Debian's packages, then build.
# Sourced, not run.

ORVALIS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything the build, the program and the whole test suite need on a fresh Debian 12.
ORVALIS_PACKAGES=(
  build-essential cmake
  qt6-base-dev qt6-qpa-plugins libgl-dev libfontconfig-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool x11-utils imagemagick trayer icewm fonts-dejavu-core fonts-liberation fonts-liberation2 fonts-wine
  iproute2 util-linux iputils-ping file python3
  dbus at-spi2-core python3-pyatspi strace
  clang-format
  clang libclang-rt-14-dev llvm
  libqt6sql6-sqlite sqlite3 libsqlite3-dev
  qt6-httpserver-dev qt6-websockets-dev prometheus
  desktop-file-utils appstream lintian dpkg-dev fakeroot
)

orvalis_missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[@]}"
}

orvalis_install_packages() {
  local missing
  missing=$(orvalis_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "Installing missing packages: $missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
}

# orvalis_build DIR [cmake options...]
orvalis_build() {
  local dir=$1
  shift
  cmake -S "$ORVALIS_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j2
}
