# shellcheck shell=sh disable=SC2154 # the lab module sets host, port and name (netflash3_args)
# A module that never fetches the image and says all went well.
netflash3() {
    echo "netflash: starting tftp download of firmware"
    dots 2
    echo
    echo "Completed"
    echo "part_mask: 0x3"
    dots 2
    echo
}
