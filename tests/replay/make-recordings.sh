#!/usr/bin/env bash
# Makes the recordings of this folder again from the lab:
#   tests/replay/make-recordings.sh [BUILD_DIR]
# Each scenario runs once in a fresh home, inside the hermetic runner (the
# lab's Dante module and the program's TFTP server talk over loopback only).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ "${KORVAN_HERMETIC:-}" != "1" ]; then
    exec "$root/scripts/hermetic-run" "$0" "$build"
fi

record() {
    local name=$1 program=$2
    shift 2
    local home
    home=$(mktemp -d)
    set +e
    HOME=$home XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache \
        "$build/$program" --record "$here/$name.ksr" "$@" >"$home/out" 2>&1 </dev/null
    local code=$?
    set -e
    echo "$name: exit code $code, $(stat -c %s "$here/$name.ksr") bytes"
    rm -rf "$home"
}

# Every component, the FPGA with its small image (the 1 MiB one makes a
# recording of several MB: bench/replay/whole_update.sh measures it).
record whole-update korvan-update-lab update --yes --version 1.0.0 --reinstall
# The cable is pulled once the FPGA's flash has 8 pages programmed.
record unplug-during-fpga korvan-update-lab --lab-fault unplug-during-fpga \
    update --yes --components fpga
# The Dante module's netflash download fails.
record dante-fails korvan-update-lab --lab-dante-fault download_error \
    update --yes --components dante
# A cell of the STM32's flash flips as it is written: the checksums differ and
# the block is read back and written again.
record stm32-crc-repair korvan-update-lab --lab-stm32-disturbed \
    update --yes --components stm32 --version 1.0.0 --reinstall
# The whole update over the product's USB path (libftdi1 and libusb on the
# emulated chip).
if [ -x "$build/korvan-update-lab-usb" ]; then
    record usb-path-update korvan-update-lab-usb update --yes --version 1.0.0 --reinstall
fi
