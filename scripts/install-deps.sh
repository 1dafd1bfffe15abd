#!/usr/bin/env bash
# Installs every Debian package Velmor needs to build, run, test and benchmark.
# Idempotent: packages already present are left alone. Needs root (or sudo).
set -euo pipefail

packages=(
  # toolchain
  cmake g++ pkg-config ccache ninja-build git
  # client
  qt6-base-dev libgl-dev qcoro-qt6-dev libssl-dev libargon2-dev libssh-dev
  libutf8proc-dev nlohmann-json3-dev
  fonts-jetbrains-mono fonts-material-design-icons-iconfont
  # the interface's sans-serif face, the same on every platform
  fonts-inter
  # fallback glyphs for CJK text and emoji in the terminal view
  fonts-wqy-microhei fonts-noto-color-emoji
  # server
  libcpp-httplib-dev libsqlite3-dev libpq-dev
  # tests and real peers
  googletest libgtest-dev libgmock-dev libvterm-dev
  openssh-server openssh-client postgresql
  xvfb xauth imagemagick
  # fuzzing, benchmarks
  clang libclang-rt-14-dev wrk hyperfine
  # reverse proxy in front of several servers (deployment test and benchmark)
  nginx
  # packaging
  dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${#missing[@]} package(s)"
