# Sourced by the benches that run korvan-update-lab, with the bench's own
# arguments: sets root, build and program, and runs the bench again inside
# scripts/hermetic-run (the lab's Dante modules stay on the loopback of a
# private network namespace). The bench sets `here` to its folder first.
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

if [ "${KORVAN_HERMETIC:-}" != "1" ]; then
    exec "$root/scripts/hermetic-run" "$0" "$build"
fi

program="$build/korvan-update-lab"
[ -x "$program" ] || { echo "build $program first (target korvan-update-lab)" >&2; exit 1; }
