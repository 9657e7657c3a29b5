#!/usr/bin/env bash
# Fetches a 32 MiB file over loopback with curl's TFTP client from our TFTP
# server and from tftpd-hpa, with block sizes 512 and 1468, and prints both
# throughputs and their ratio (ours / theirs; the aim is at least 1.0).
#
#   bench/tftp/tftp_throughput.sh [BUILD_DIR]     (default: build)
#
# It runs itself inside scripts/hermetic-run, so every packet stays on the
# loopback interface of a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

if [ "${KORVAN_HERMETIC:-}" != "1" ]; then
    exec "$root/scripts/hermetic-run" "$0" "$build"
fi

server_bin="$build/bench/tftp/tftp_bench_server"
[ -x "$server_bin" ] || { echo "build $server_bin first (target tftp_bench_server)" >&2; exit 1; }
command -v in.tftpd >/dev/null || { echo "tftpd-hpa (in.tftpd) is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/korvan-tftp-bench.XXXXXX)
ours_pid= theirs_pid=
cleanup() {
    [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
    [ -n "$theirs_pid" ] && kill "$theirs_pid" 2>/dev/null && wait "$theirs_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# tftpd-hpa drops to its own user: the folder and file must be readable by it.
mkdir -p "$work/served"
chmod 755 "$work" "$work/served"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$work/served/image.bin"
chmod 644 "$work/served/image.bin"
size=$(stat -c %s "$work/served/image.bin")

"$server_bin" "$work/served/image.bin" >"$work/ours.out" 2>"$work/ours.err" &
ours_pid=$!
for _ in $(seq 1 200); do
    grep -q '^PORT ' "$work/ours.out" 2>/dev/null && break
    sleep 0.01
done
ours_port=$(sed -n 's/^PORT //p' "$work/ours.out")
[ -n "$ours_port" ] || { echo "our server did not start: $(cat "$work/ours.err")" >&2; exit 1; }

theirs_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# An address of "127.0.0.1" makes tftpd-hpa's lookup fail where loopback is
# the only interface (AI_ADDRCONFIG), so it listens on the namespace's
# wildcard address, which holds nothing but loopback.
in.tftpd -4 -L -s "$work/served" -a ":$theirs_port" 2>"$work/theirs.err" &
theirs_pid=$!
for _ in $(seq 1 200); do
    ss -uln 2>/dev/null | grep -q ":$theirs_port " && break
    kill -0 "$theirs_pid" 2>/dev/null || { echo "tftpd-hpa did not start" >&2; exit 1; }
    sleep 0.01
done

# Best of three fetches, in MB/s (10^6 bytes per second).
fetch_rate() {  # PORT BLKSIZE
    local best=0
    for _ in 1 2 3; do
        rm -f "$work/out.bin"
        local start end
        start=$(date +%s.%N)
        curl -sS --max-time 300 --tftp-blksize "$2" "tftp://127.0.0.1:$1/image.bin" -o "$work/out.bin"
        end=$(date +%s.%N)
        cmp -s "$work/out.bin" "$work/served/image.bin" || { echo "corrupt transfer from port $1" >&2; exit 1; }
        best=$(awk -v s="$start" -v e="$end" -v n="$size" -v b="$best" \
            'BEGIN { r = n / (e - s) / 1e6; print (r > b ? r : b) }')
    done
    echo "$best"
}

printf '%-8s %14s %14s %8s\n' blksize "ours MB/s" "tftpd-hpa MB/s" ratio
for blksize in 512 1468; do
    ours=$(fetch_rate "$ours_port" "$blksize")
    theirs=$(fetch_rate "$theirs_port" "$blksize")
    awk -v k="$blksize" -v o="$ours" -v t="$theirs" \
        'BEGIN { printf "%-8s %14.1f %14.1f %8.2f\n", k, o, t, o / t }'
done
