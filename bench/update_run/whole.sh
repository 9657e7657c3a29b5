#!/usr/bin/env bash
# A whole update of the lab device from the command line, with the lab's time
# model on (every wire charged as real hardware would be): once with every
# component alone, one after the other (--lab-sequential ignores the model's
# "parallel" groups), and once as the lab catalog allows (Dante module, FPGA
# and STM32 at the same time). Prints each run's wall time and CPU use, then
#
#   whole update: sequential S s, parallel S s, slowest floor S s
#
# The slowest floor is the largest of the components' wire floors, from the
# time model's constants and the lab's image sizes:
#   FPGA  (FT2232H synchronous bit-bang at 3 MS/s, 2 samples per SPI bit, the
#          lab flash's typical 0.7 ms page program and 150 ms sector erase):
#         16 * (2 * size + 5 * pages) / 3e6 + pages * 0.0007 + sectors * 0.150
#         with pages = size / 256, sectors = ceil(size / 65536); the image is
#         written once and read back once, each page costs a write enable and
#         a 4-byte program command.
#   STM32 (bootloader at 115200 baud 8E1, 11 bits a byte, 256-byte Write
#         Memory blocks of 2 command + 5 address + 1 length + 256 data + 1
#         checksum bytes out and 3 acknowledgements back; the chip's CRC
#         checks the whole image afterwards):
#         blocks * 268 * 11 / 115200, with blocks = ceil(size / 256)
#   Dante (the lab module's netflash3 pauses 3 times for 0.5 s; 10 KB over
#         TFTP on loopback adds nothing measurable): 3 * 0.5
# The goal: parallel <= 1.15 x slowest floor, and a CPU use of at most 10 %
# of a core while the wires work. After each run the device is identified
# again to read back what it reports; the run's log has how long that took
# (goal: at most 1 s per device), printed as
#
#   read back: sequential N ms, parallel N ms (goal <= 1000 ms per device)
#
#   bench/update_run/whole.sh [BUILD_DIR]     (default: build)
#
# It runs itself inside scripts/hermetic-run (the Dante module's telnet and
# TFTP stay on a private loopback).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lab_bench.sh
source "$here/../lab_bench.sh" "$@"
files="$root/lab/korvan_lab/files"
fpga_size=$(stat -c %s "$files/fpga-1.1.0.bin")
stm32_size=$(stat -c %s "$files/stm32-1.1.0.bin")

work=$(mktemp -d /tmp/korvan-whole-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One whole update; prints "<wall> <cpu>" in seconds (cpu: user + system of
# the program and everything it started).
run_update() {
    local name=$1
    shift
    local home="$work/$name"
    mkdir -p "$home"
    local TIMEFORMAT='%R %U %S'
    local times
    if ! times=$( { time HOME="$home" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
        "$program" --time-model "$@" update --yes >"$work/$name.out" 2>"$work/$name.err"; } 2>&1); then
        echo "$name run failed:" >&2
        cat "$work/$name.out" "$work/$name.err" >&2
        exit 1
    fi
    grep -q "update successful" "$work/$name.out" || {
        echo "$name run did not end in success:" >&2
        cat "$work/$name.out" >&2
        exit 1
    }
    if grep -q "fast transfer failed" "$work/$name.out" "$work/$name.err"; then
        echo "$name run: FAILED: the FPGA's fast transport fell back" >&2
    fi
    awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' <<<"$times"
}

read -r seq_wall seq_cpu < <(run_update sequential --lab-sequential)
read -r par_wall par_cpu < <(run_update parallel)

floors=$(awk -v f="$fpga_size" -v s="$stm32_size" 'BEGIN {
    pages = f / 256; sectors = int((f + 65535) / 65536)
    fpga = 16 * (2 * f + 5 * pages) / 3e6 + pages * 0.0007 + sectors * 0.150
    blocks = int((s + 255) / 256)
    stm32 = blocks * 268 * 11 / 115200
    dante = 3 * 0.5
    slowest = fpga; if (stm32 > slowest) slowest = stm32; if (dante > slowest) slowest = dante
    printf "%.2f %.2f %.2f %.2f\n", fpga, stm32, dante, slowest
}')
read -r fpga_floor stm32_floor dante_floor slowest <<<"$floors"

printf 'floors: FPGA %s s (%s bytes), STM32 %s s (%s bytes), Dante %s s\n' \
    "$fpga_floor" "$fpga_size" "$stm32_floor" "$stm32_size" "$dante_floor"
awk -v w="$seq_wall" -v c="$seq_cpu" 'BEGIN { printf "sequential: %.2f s wall, %.2f s CPU (%.1f %% of a core)\n", w, c, 100 * c / w }'
awk -v w="$par_wall" -v c="$par_cpu" -v f="$slowest" 'BEGIN {
    printf "parallel:   %.2f s wall, %.2f s CPU (%.1f %% of a core), %.2f x slowest floor (goal <= 1.15)\n", w, c, 100 * c / w, w / f }'
printf 'whole update: sequential %s s, parallel %s s, slowest floor %s s\n' \
    "$seq_wall" "$par_wall" "$slowest"

# How long identifying the device again took, from the run's log.
read_back_ms() {
    local log
    log=$(find "$work/$1/state" -name korvan-update.log | head -n 1)
    grep -o 'device read back in [0-9]* ms' "$log" | awk '{ print $5 }' | tail -n 1
}
printf 'read back: sequential %s ms, parallel %s ms (goal <= 1000 ms per device)\n' \
    "$(read_back_ms sequential)" "$(read_back_ms parallel)"
