# shellcheck shell=sh disable=SC2154 # the lab module sets host, port and name (netflash3_args)
# A module that fetches the image and then sends far more dots than the
# image can explain, in its download and in its write, before it ends well.
flood() {
    i=0
    while [ "$i" -lt 400 ]; do
        printf '....................................................................................................'
        i=$((i + 1))
    done
}

netflash3() {
    netflash3_args "$@" || return
    echo "netflash: starting tftp download of firmware"
    fetch "$host" "$port" "$name" || { echo "netflash: tftp download error"; return; }
    flood
    echo
    echo "Completed"
    echo "part_mask: 0x3"
    flood
    echo
}
