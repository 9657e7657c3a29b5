#!/usr/bin/env bash
# Compile-checks the macOS local-network probe (Objective-C++) on Linux
# against GNUstep's Foundation and AppKit headers, so that the file cannot rot
# unseen between macOS builds. Exit code 77: the tools are missing (skipped).
set -uo pipefail
source_file=$1
include_dir=$2
if ! command -v clang++ >/dev/null || ! command -v gnustep-config >/dev/null; then
    echo "skipped: needs clang++ and GNUstep (libgnustep-gui-dev)"
    exit 77
fi
# GNUstep on Debian is built for GCC's Objective-C runtime; its headers
# come with GCC.
gcc_include=$(dirname "$(gcc -print-file-name=include/objc/objc.h)")
gcc_include=$(dirname "$gcc_include")
gnustep_flags=()
for flag in $(gnustep-config --objc-flags); do
    case $flag in
        -I*) gnustep_flags+=(-isystem "${flag#-I}") ;;  # their warnings are not ours
        -D*|-f*) gnustep_flags+=("$flag") ;;
    esac
done
exec clang++ -x objective-c++ -std=c++20 -fsyntax-only -fobjc-runtime=gcc \
    -Wall -Wextra -Werror "${gnustep_flags[@]}" -isystem "$gcc_include" \
    -I "$include_dir" "$source_file"
