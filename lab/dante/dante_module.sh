#!/bin/sh
# The lab's Dante module: plays the module's login and command shell on a
# telnet connection (busybox telnetd runs it for each client). The settings
# file named by $1 gives the platform, the login, the web version and the
# fault to play; everything the module receives is kept in $OUT_DIR.
. "$1"

CR=$(printf '\r')
log() { printf '%s\n' "$*" >>"$OUT_DIR/commands.log"; }
pause() { busybox usleep "${DOT_DELAY:-20000}"; }
strip_cr() { printf '%s' "${1%"$CR"}"; }

dots() {  # dots COUNT
    i=0
    while [ "$i" -lt "$1" ]; do
        printf '.'
        pause
        i=$((i + 1))
    done
}

file_size() { wc -c <"$1" | tr -d ' '; }

# step NAME: netflash enters a step; a test sees it in $STEP_DIR/step and
# holds the module there while $STEP_DIR/hold-NAME exists.
step() {
    [ -n "$STEP_DIR" ] || return 0
    printf '%s\n' "$1" >"$STEP_DIR/step.new" && mv "$STEP_DIR/step.new" "$STEP_DIR/step"
    # A module that went away (its folder removed) holds no longer.
    while [ -e "$STEP_DIR/hold-$1" ] && [ -d "$OUT_DIR" ]; do busybox usleep 10000; done
}

# The image becomes the module's firmware only once it is written whole: the
# last part of the write takes a while, and a write cut short (the module's
# power lost) leaves the old firmware in place.
write_flash() {
    pause; pause; pause; pause; pause
    cp "$OUT_DIR/received.bin" "$FLASH_DIR/flashed.part" &&
        mv "$FLASH_DIR/flashed.part" "$FLASH_DIR/flashed.bin"
}

# finish COMMAND...: the module's point of no return. Until its download has
# ended, netflash goes with its session: the flasher hangs up, telnetd kills
# the shell, the hang-up stops the transfer and the old firmware stays. From
# the check of the image on, netflash runs to its end whatever happens to the
# session, as it cannot stop safely: COMMAND runs with hang-ups and interrupts
# ignored and the shell waits for it. A module that goes away (its folder
# removed with lab::DanteModule) writes nothing more.
finish() {
    (
        trap '' HUP INT TERM PIPE
        "$@"
    ) &
    wait $!
}

fetch() {  # fetch HOST PORT REMOTE [BLKSIZE]
    rm -f "$OUT_DIR/received.bin"
    if [ -n "$ADDRESS" ] && [ "$ADDRESS" != 127.0.0.1 ]; then
        # A module at an address of its own fetches from it, as a real one
        # does; busybox's client cannot choose its source address, curl's can.
        curl -s -S --interface "$ADDRESS" ${4:+--tftp-blksize "$4"} \
            -o "$OUT_DIR/received.part" "tftp://$1:$2/$3" 2>>"$OUT_DIR/tftp.log"
    elif [ -n "$4" ]; then
        busybox tftp -g -b "$4" -r "$3" -l "$OUT_DIR/received.part" "$1" "$2" 2>>"$OUT_DIR/tftp.log"
    else
        busybox tftp -g -r "$3" -l "$OUT_DIR/received.part" "$1" "$2" 2>>"$OUT_DIR/tftp.log"
    fi || return 1
    mv "$OUT_DIR/received.part" "$OUT_DIR/received.bin"
}

uname_a() {
    case "$PLATFORM" in
    bkn2) echo "Linux $DEVICE_NAME 2.6.30 #1 PREEMPT ABKLYN2-Microblaze GNU/Linux" ;;
    bkn3) echo "Linux $DEVICE_NAME 4.1.15 #1 SMP PREEMPT armv7l GNU/Linux" ;;
    skye) echo "Linux $DEVICE_NAME 4.9.0 #1 SKYE-Microblaze GNU/Linux" ;;
    *) echo "Linux $DEVICE_NAME 5.10.0 #1 SMP x86_64 GNU/Linux" ;;
    esac
}

web_page() {
    case "$PLATFORM" in
    bkn2) echo /usr/home/htdocs/index.html ;;
    *) echo /usr/local/etc/www/index.html ;;
    esac
}

cat_file() {
    if [ "$1" != "$(web_page)" ] || [ -z "$WEB_VERSION" ]; then
        echo "cat: can't open '$1': No such file or directory"
        return
    fi
    echo "<html><head>"
    echo "<meta name=\"web-version\" content=\"$WEB_VERSION\">"
    echo "</head></html>"
}

# netflash3_args -p PORT tftp://HOST/NAME dnt (NAME may come quoted): sets
# port, host and name; false for another command line.
netflash3_args() {
    [ "$1" = "-p" ] || return 1
    port=$2
    url=$(printf '%s' "$3" | tr -d '"\\')
    rest=${url#tftp://}
    host=${rest%%/*}
    name=${rest#*/}
}

netflash3() {
    netflash3_args "$@" || { echo "usage: netflash3 -p port url part"; return; }
    echo "netflash: starting tftp download of firmware"
    if [ "$FAULT" = "download_error" ] || ! fetch "$host" "$port" "$name"; then
        echo "netflash: tftp download error"
        return
    fi
    step download
    dots $(($(file_size "$OUT_DIR/received.bin") / 25600))
    pause
    echo
    [ "$FAULT" = "close_mid_flash" ] && { echo "Completed"; exit 0; }
    finish netflash3_write
}

netflash3_write() {
    echo "Completed"
    step check
    pause
    echo "Verifying image"
    echo "part_mask: 0x3"
    step program
    pause
    dots $(($(file_size "$OUT_DIR/received.bin") / 256000))
    write_flash
    echo
    step done
}

# netflash4 tftp://HOST:PORT PATH dnt
netflash4() {
    rest=${1#tftp://}
    host=${rest%%:*}
    port=${rest#*:}
    echo "Starting file download"
    if [ "$FAULT" = "download_error" ] || ! fetch "$host" "$port" "$2" 1468; then
        echo "netflash4: download failed"
        return
    fi
    size=$(file_size "$OUT_DIR/received.bin")
    step download
    dots $((size / 61440))
    pause
    echo
    [ "$FAULT" = "close_mid_flash" ] && { echo "$size bytes transferred"; exit 0; }
    finish netflash4_write "$size"
}

netflash4_write() {
    size=$1
    echo "$size bytes transferred"
    step check
    pause
    echo "part_mask: 0x1"
    step program
    pause
    echo "Erasing Flash"
    pause
    echo "Writing file to flash"
    pause
    dots $((size / 39936))
    write_flash
    echo
    step done
}

# A test's own module: a file that redefines netflash3 and netflash4 (or
# anything above) to play a module that misbehaves.
if [ -n "$NETFLASH_SCRIPT" ]; then
    # shellcheck disable=SC1090 # named by the test
    . "$NETFLASH_SCRIPT"
fi

printf 'login: '
read -r user || exit 0
user=$(strip_cr "$user")
busybox stty -echo 2>/dev/null
printf 'Password: '
read -r pass || exit 0
pass=$(strip_cr "$pass")
busybox stty echo 2>/dev/null
echo
log "login $user"
if [ "$user" != "$USERNAME" ] || [ "$pass" != "$PASSWORD" ]; then
    echo "Login incorrect"
    exit 0
fi

printf '# '
while read -r line; do
    line=$(strip_cr "$line")
    log "$line"
    set -f
    # shellcheck disable=SC2086 # split into words like a shell, without globbing
    set -- $line
    set +f
    case "$1" in
    "") ;;
    uname)
        if [ "$2" = "-n" ]; then echo "$DEVICE_NAME"; else uname_a; fi
        ;;
    cat) cat_file "$2" ;;
    netflash3) shift; netflash3 "$@" ;;
    netflash4) shift; netflash4 "$@" ;;
    exit) exit 0 ;;
    *) echo "sh: $1: not found" ;;
    esac
    printf '# '
done
