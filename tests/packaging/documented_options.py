#!/usr/bin/env python3
"""The options each document names agree with the programs' --help: the
README's synopses, both manual pages, the bash completion and, for the lab
programs, the README's account of their options.

Usage: documented_options.py SOURCE_DIR KORVAN_UPDATE KORVAN_UPDATER KORVAN_UPDATE_LAB KORVAN_UPDATER_LAB
"""
import os
import re
import subprocess
import sys

COMMANDS = ["devices", "versions", "update", "history"]
# Said on a line of its own in every synopsis; not an option of a command.
ALWAYS = {"-h", "--help"}
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z-]*[a-z]|-[a-z])(?![\w-])")

faults = []


def options_in(text):
    return set(OPTION.findall(text))


def run(*args):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["LANG"] = env["LC_ALL"] = "C.UTF-8"
    env.pop("LANGUAGE", None)
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
    if done.returncode != 0:
        faults.append(f"{' '.join(args)} exits {done.returncode}: {done.stderr}")
    return done.stdout


def help_options(text):
    """The options --help lists: the first words of its option lines."""
    found = set()
    for line in text.splitlines():
        m = re.match(r"^  ((?:-\w, ?)?--[\w-]+)", line)
        if m:
            found |= options_in(m.group(1))
    return found - ALWAYS


def compare(what, named, expected):
    if named != expected:
        missing = sorted(expected - named)
        extra = sorted(named - expected)
        faults.append(f"{what}: lacks {missing or 'nothing'}, names beyond --help {extra or 'nothing'}")


def unman(text):
    return text.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")


def man_synopsis(page):
    text = unman(open(page, encoding="utf-8").read())
    return text.split(".SH SYNOPSIS", 1)[1].split(".SH", 1)[0].split(".br")


def man_sections(page, titles):
    """The text of the sections whose titles contain one of `titles`."""
    text = unman(open(page, encoding="utf-8").read())
    out = ""
    for section in text.split("\n.SH ")[1:]:
        title, _, body = section.partition("\n")
        if any(t in title for t in titles):
            out += body
    return out


def readme_block(readme, first):
    """The indented code block of the README that starts with the line `first`."""
    lines = readme.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip().startswith(first))
    block = []
    for line in lines[start:]:
        if not line.strip():
            break
        block.append(line)
    return block


def completion(script, line):
    """What the completion offers at the end of `line`."""
    program = (
        f'source "{script}"\n'
        'read -ra COMP_WORDS <<<"$1"\n'
        '[[ $1 == *" " ]] && COMP_WORDS+=("")\n'
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_korvan_update\n"
        'printf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "_", line],
                          capture_output=True, text=True, timeout=30)
    return set(done.stdout.split())


def main():
    source, update_program, updater_program, update_lab, updater_lab = sys.argv[1:6]
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()

    # korvan-update: the program's options and each command's (update's own
    # --version, the version to install, shares its name with the program's).
    top = help_options(run(update_program, "--help"))
    per_command = {c: help_options(run(update_program, c, "--help")) for c in COMMANDS}
    if "--catalog" not in top or "--device" not in per_command["update"]:
        faults.append(f"--help lists no options? {sorted(top)} {per_command}")

    block = readme_block(readme, "korvan-update [--catalog")
    compare("README korvan-update synopsis (the program's options)",
            options_in(block[0]), top - {"--version"})
    entries = {}
    current = None
    for line in block[2:]:
        words = line.split()
        if words and words[0] in COMMANDS:
            current = words[0]
        if current:
            entries[current] = entries.get(current, "") + line + "\n"
    for command in COMMANDS:
        compare(f"README synopsis of {command}", options_in(entries.get(command, "")),
                per_command[command])

    page = os.path.join(source, "packaging", "korvan-update.1")
    for command in COMMANDS:
        blocks = [b for b in man_synopsis(page) if re.search(rf"^\.B {command}$", b, re.M)]
        named = options_in(blocks[0]) if blocks else set()
        compare(f"man korvan-update, synopsis of {command}", named, per_command[command])
    compare("man korvan-update, GLOBAL OPTIONS", options_in(man_sections(page, ["GLOBAL OPTIONS"])) - ALWAYS,
            top)
    compare("man korvan-update, options of versions and update",
            options_in(man_sections(page, ["UPDATE OPTIONS"])) & (per_command["update"] | top),
            per_command["update"])

    # Completion offers the long options (those a "--" begins).
    script = os.path.join(source, "packaging", "bash-completion", "korvan-update")
    long_top = {o for o in top if o.startswith("--")}
    compare("bash completion of the program's options",
            completion(script, "korvan-update --") - ALWAYS, long_top)
    for command in COMMANDS:
        compare(f"bash completion of {command}",
                completion(script, f"korvan-update {command} --") - ALWAYS,
                long_top | {o for o in per_command[command] if o.startswith("--")})

    # korvan-updater: --help, the README's synopsis and the manual page.
    wizard = help_options(run(updater_program, "--help"))
    block = readme_block(readme, "korvan-updater [--catalog")
    compare("README korvan-updater synopsis", options_in(block[0]), wizard - {"--version"})
    page = os.path.join(source, "packaging", "korvan-updater.1")
    compare("man korvan-updater, synopsis", options_in(man_synopsis(page)[0]), wizard - {"--version"})
    compare("man korvan-updater, OPTIONS", options_in(man_sections(page, ["OPTIONS"])) - ALWAYS, wizard)

    # The lab programs: every lab option the README names is in their --help.
    lab_cli = help_options(run(update_lab, "--help"))
    lab_wizard = help_options(run(updater_lab, "--help"))
    for option in sorted(set(re.findall(r"--lab-[a-z-]*[a-z]", readme)) | {"--time-model"}):
        if option not in lab_cli:
            faults.append(f"korvan-update-lab --help does not list {option}, which the README names")
    if "--time-model" not in lab_wizard:
        faults.append("KorvanUpdaterLab --help does not list --time-model")
    if not (wizard <= lab_wizard):
        faults.append(f"KorvanUpdaterLab --help lacks {sorted(wizard - lab_wizard)}")

    for fault in faults:
        print("FAULT:", fault)
    print(f"checked: korvan-update {sorted(top)}, " +
          ", ".join(f"{c} {sorted(per_command[c])}" for c in COMMANDS) +
          f"; korvan-updater {sorted(wizard)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
