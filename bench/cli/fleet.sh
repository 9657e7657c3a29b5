#!/usr/bin/env bash
# A rack updated at once: one lab device against N, each updated in full
# (Dante, FPGA 1 MiB, STM32 128 KiB) with the time model on, the N with
# `update --all --jobs N`. It prints each run's wall time and CPU time (user
# and system, from wait4, so nothing else on the machine counts) and the CPU
# time per device, and ends with
#   fleet N: one S s, N S s, ratio R
# where R (N devices' time over one's) shows how little the devices slow
# each other down.
#
#   bench/cli/fleet.sh N [BUILD_DIR]     (N: 1 to 16; BUILD_DIR default: build)
#
# A run counts only when it exits 0 and its JSON result names every one of
# the N Dante modules, FPGAs and controllers updated, however the run groups
# the modules with their devices.
#
# It runs itself inside scripts/hermetic-run, so the lab's Dante modules stay
# on the loopback interface of a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
devices=${1:-}
if ! [[ "$devices" =~ ^[0-9]+$ ]] || [ "$devices" -lt 1 ] || [ "$devices" -gt 16 ]; then
    echo "usage: $0 N [BUILD_DIR]   (N: how many lab devices, 1 to 16)" >&2
    exit 2
fi
# shellcheck disable=SC2034  # lab_bench.sh passes it on to the run inside
bench_args=("$devices")
# shellcheck source=../lab_bench.sh
source "$here/../lab_bench.sh" "${2:-}"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

echo "machine: $(nproc) cores,$(uptime | sed 's/.*,\( *load average\)/\1/')"
python3 - "$program" "$home" "$devices" <<'PY'
import collections, json, os, subprocess, sys, time
program, home, count = sys.argv[1], sys.argv[2], int(sys.argv[3])

def update(devices):
    run = f"{home}/{devices}"
    os.makedirs(run)
    env = dict(os.environ, HOME=run, XDG_CACHE_HOME=run + "/cache", XDG_STATE_HOME=run + "/state")
    # Each device of the rack whole, its Dante module paired with it.
    rack = run + "/rack.json"
    with open(rack, "w") as f:
        json.dump({"devices": [{"serial": f"FT5KORV{k}", "module": f"korvan-dante-{k}.local"}
                               for k in range(1, devices + 1)]}, f)
    args = [program, "--json", "--lab-devices", str(devices), "--lab-state", run + "/lab",
            "--time-model", "--rack", rack, "update", "--yes"]
    if devices > 1:
        args += ["--all", "--jobs", str(devices)]
    with open(run + "/out", "w") as out, open(run + "/err", "w") as err:
        start = time.monotonic()
        child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    updated = collections.Counter()
    for line in open(run + "/out"):
        event = json.loads(line)
        if event.get("event") == "result":
            for device in event.get("devices", []):
                for component in device.get("components", []):
                    if component.get("outcome") == "updated":
                        updated[component.get("component")] += 1
    wanted = {"dante": devices, "fpga": devices, "stm32": devices}
    if code != 0 or dict(updated) != wanted:
        sys.stderr.write(open(run + "/err").read())
        sys.exit(f"the update of {devices} device(s) failed (exit code {code}, "
                 f"updated {dict(updated)}, wanted {wanted})")
    cpu = usage.ru_utime + usage.ru_stime
    print(f"{devices:2} device(s): wall {wall:6.2f} s, user {usage.ru_utime:6.2f} s, "
          f"system {usage.ru_stime:6.2f} s, CPU per device {cpu / devices:5.2f} s, "
          f"peak memory {usage.ru_maxrss / 1024:6.1f} MiB")
    return wall, cpu / devices

one, one_cpu = update(1)
many, many_cpu = update(count)
print(f"CPU per device: one {one_cpu:.2f} s, {count} {many_cpu:.2f} s")
print(f"fleet {count}: one {one:.1f} s, {count} {many:.1f} s, ratio {many / one:.2f}")
PY
