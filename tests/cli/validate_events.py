#!/usr/bin/python3
"""Checks the JSON lines of korvan-update --json runs against the events' JSON Schema.

Usage: validate_events.py SCHEMA RUN...

Each RUN is a file holding one run's standard output. Every line must be a
JSON object that the schema accepts; the first must be the start event, and
the last the run's only result event. Prints one line per fault (file, line
number, what is wrong) and exits 1 when there is any.
"""
import json
import sys

import jsonschema


def check_run(path, validator):
    faults = []
    with open(path, encoding="utf-8") as run:
        lines = run.read().splitlines()
    events = []
    for number, line in enumerate(lines, 1):
        try:
            event = json.loads(line)
        except json.JSONDecodeError as e:
            faults.append(f"{path}:{number}: not JSON ({e}): {line}")
            continue
        for error in validator.iter_errors(event):
            where = "/".join(str(p) for p in error.absolute_path) or "(event)"
            faults.append(f"{path}:{number}: {where}: {error.message}: {line}")
        events.append(event if isinstance(event, dict) else {})
    kinds = [e.get("event") for e in events]
    if not kinds:
        faults.append(f"{path}: no events")
        return faults
    if kinds[0] != "start":
        faults.append(f"{path}: the first event is {kinds[0]!r}, not start")
    if kinds.count("start") != 1:
        faults.append(f"{path}: {kinds.count('start')} start events")
    if kinds.count("result") != 1:
        faults.append(f"{path}: {kinds.count('result')} result events")
    if kinds[-1] != "result":
        faults.append(f"{path}: the last event is {kinds[-1]!r}, not result")
    return faults


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)  # the schema itself must be a valid JSON Schema
    validator = cls(schema)
    faults = []
    for path in argv[2:]:
        faults += check_run(path, validator)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
