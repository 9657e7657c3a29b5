#!/usr/bin/env bash
# A rack updated at once: one lab device against four, each updated in full
# (Dante, FPGA 1 MiB, STM32 128 KiB) with the time model on, four at once with
# --jobs 4. The last line is
#   fleet 4: one S s, four S s, ratio R
# where R (four / one) shows how little the devices slow each other down.
#
#   bench/cli/fleet.sh [BUILD_DIR]     (default: build)
#
# It runs itself inside scripts/hermetic-run, so the lab's Dante modules stay
# on the loopback interface of a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lab_bench.sh
source "$here/../lab_bench.sh" "$@"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

python3 - "$program" "$home" <<'PY'
import json, os, subprocess, sys, time
program, home = sys.argv[1], sys.argv[2]

def update(devices):
    run = f"{home}/{devices}"
    os.makedirs(run)
    env = dict(os.environ, HOME=run, XDG_CACHE_HOME=run + "/cache", XDG_STATE_HOME=run + "/state")
    # Each device of the rack whole, its Dante module paired with it.
    rack = run + "/rack.json"
    with open(rack, "w") as f:
        json.dump({"devices": [{"serial": f"FT5KORV{k}", "module": f"korvan-dante-{k}.local"}
                               for k in range(1, devices + 1)]}, f)
    args = [program, "--lab-devices", str(devices), "--lab-state", run + "/lab", "--time-model",
            "--rack", rack, "update", "--yes"] + (["--all", "--jobs", str(devices)] if devices > 1 else [])
    with open(run + "/out", "w") as out, open(run + "/err", "w") as err:
        start = time.monotonic()
        code = subprocess.call(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        wall = time.monotonic() - start
    text = open(run + "/out").read()
    if code != 0 or text.count("update successful") != devices:
        sys.stderr.write(text + open(run + "/err").read())
        sys.exit(f"the update of {devices} device(s) failed (exit code {code})")
    print(f"{devices} device(s): {wall:6.2f} s")
    return wall

one = update(1)
four = update(4)
print(f"fleet 4: one {one:.1f} s, four {four:.1f} s, ratio {four / one:.2f}")
PY
