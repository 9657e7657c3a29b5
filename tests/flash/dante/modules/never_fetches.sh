# shellcheck shell=sh disable=SC2154 # the lab module sets host, port and name (netflash3_args)
# A module that never fetches the image, says it did, and then that its
# write failed (netflash3 platforms).
netflash3() {
    echo "netflash: starting tftp download of firmware"
    dots 3
    echo
    echo "Completed"
    echo "part_mask: 0x3"
    pause
    echo "flash write FAILED"
}
