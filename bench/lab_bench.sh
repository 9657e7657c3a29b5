# Sourced by the benches that run korvan-update-lab, with the build folder as
# its argument: sets root, build and program, and runs the bench again inside
# scripts/hermetic-run (the lab's Dante modules stay on the loopback of a
# private network namespace). The bench sets `here` to its folder first, and
# `bench_args` to its own arguments that come before the build folder.
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

if [ "${KORVAN_HERMETIC:-}" != "1" ]; then
    exec "$root/scripts/hermetic-run" "$0" ${bench_args[@]+"${bench_args[@]}"} "$build"
fi

program="$build/korvan-update-lab"
[ -x "$program" ] || { echo "build $program first (target korvan-update-lab)" >&2; exit 1; }
