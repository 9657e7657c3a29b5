#!/usr/bin/env bash
# The command line's CPU use during a whole lab update with the time model on
# (the lab device answers at the speed of real hardware): the process should
# sleep while the wire works. Prints wall time, user and system CPU time and
# the share of the wall time the process spent on a CPU.
#
#   bench/cli/cli_cpu.sh [BUILD_DIR]     (default: build)
#
# It runs itself inside scripts/hermetic-run, so the lab's Dante module stays
# on the loopback interface of a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lab_bench.sh
source "$here/../lab_bench.sh" "$@"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# Each run's own CPU times come from wait4(), so nothing else on the machine counts.
python3 - "$program" "$home" <<'PY'
import os, subprocess, sys, time
program, home = sys.argv[1], sys.argv[2]
env = dict(os.environ, HOME=home, XDG_CACHE_HOME=home + "/cache", XDG_STATE_HOME=home + "/state")
print("korvan-update-lab --time-model update --yes (whole lab update: Dante, FPGA 1 MiB, STM32 128 KiB)")
for style, extra in (("plain lines", []), ("JSON lines", ["--json"])):
    with open(home + "/out", "w") as out, open(home + "/err", "w") as err:
        start = time.monotonic()
        child = subprocess.Popen([program, *extra, "--time-model", "update", "--yes"],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.stderr.write(open(home + "/out").read() + open(home + "/err").read())
        sys.exit("the update failed")
    cpu = usage.ru_utime + usage.ru_stime
    print(f"{style:11}: wall {wall:6.2f} s, user {usage.ru_utime:5.2f} s, system {usage.ru_stime:5.2f} s, "
          f"CPU {100 * cpu / wall:5.1f} % of one core, {usage.ru_nvcsw} voluntary waits")
PY
