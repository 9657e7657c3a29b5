# shellcheck shell=sh disable=SC2154 # the lab module sets host, port and name (netflash3_args)
# A module that fetches the image and then sends a dot every $DOT_DELAY
# microseconds for ever: in its download ($FAULT "download") or after the
# download, while it writes ($FAULT "program").
netflash3() {
    netflash3_args "$@" || return
    echo "netflash: starting tftp download of firmware"
    fetch "$host" "$port" "$name" || { echo "netflash: tftp download error"; return; }
    if [ "$FAULT" = "program" ]; then
        echo "Completed"
        echo "part_mask: 0x3"
    fi
    step "$FAULT"
    while :; do
        printf '.'
        pause
    done
}
