#!/bin/sh
# Makes sure the Debian packages the build and the tests need are present:
# installs the missing ones when run as root with apt, else names them.
set -u
need="cmake g++ make libncurses-dev libgtest-dev googletest libbenchmark-dev tmux libcli11-dev libtomlplusplus-dev libdeflate-dev nettle-dev scdoc pkg-config python3 nlohmann-json3-dev libpng-dev srecord hdmi2usb-fx2-firmware libcapstone-dev libzip-dev libpugixml-dev libsqlite3-dev"
missing=""
for pkg in $need; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $pkg" ;;
  esac
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing:$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq $missing >/dev/null && exit 0
  echo "apt-get could not install:$missing" >&2
  exit 1
fi
echo "Missing Debian packages:$missing" >&2
echo "Install them with: sudo apt-get install$missing" >&2
exit 1
