#!/bin/sh
# Installs what solver/models/build_cross.py needs to rebuild the models of
# the CPUs the Debian cross compilers target, and their held-out corpus. The
# build of zelkor needs none of these: the models are embedded.
set -eu
train="gcc-arm-none-eabi libnewlib-arm-none-eabi gcc-mips-linux-gnu gcc-mipsel-linux-gnu gcc-powerpc-linux-gnu
gcc-sh4-linux-gnu gcc-sparc64-linux-gnu gcc-riscv64-linux-gnu gcc-avr avr-libc gcc-h8300-hms sdcc sdcc-libraries"
held_out="picolibc-arm-none-eabi u-boot-qemu qemu-system-data arduino-core-avr gnulib libxmlsec1-dev libidn2-dev
libtasn1-6-dev liblzma-dev libpng-dev libexpat1-dev libzip-dev vim-runtime"
if [ "$(id -u)" != 0 ]; then
  echo "Run as root, or: sudo apt-get install" $train $held_out >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $train $held_out
