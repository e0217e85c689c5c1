#!/usr/bin/env python3
"""Prints, one a line, the arguments a launcher makes of a desktop entry's
Exec key, as freedesktop launchers read it: the value's string
escapes first, then the quoting rules of the Exec key.

usage: desktop_exec.py FILE GROUP
"""
import sys

STRING_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
QUOTED_ESCAPES = '"`$\\'
RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


def exec_value(path, group):
    current = None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1]
        elif current == group and line.startswith("Exec="):
            return line[len("Exec="):]
    raise SystemExit(f"no Exec in [{group}]")


def unescape_string(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\":
            if i + 1 >= len(value) or value[i + 1] not in STRING_ESCAPES:
                raise SystemExit(f"bad string escape at {i}: {value!r}")
            out.append(STRING_ESCAPES[value[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_exec(command):
    args, i = [], 0
    while i < len(command):
        if command[i] == " ":
            i += 1
            continue
        arg = []
        if command[i] == '"':
            i += 1
            while True:
                if i >= len(command):
                    raise SystemExit("unterminated quote")
                c = command[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    if i + 1 >= len(command) or command[i + 1] not in QUOTED_ESCAPES:
                        raise SystemExit(f"bad quoted escape at {i}: {command!r}")
                    arg.append(command[i + 1])
                    i += 2
                    continue
                if c == "%":
                    if command[i + 1:i + 2] != "%":
                        raise SystemExit("field code inside quotes")
                    i += 1
                arg.append(c)
                i += 1
            if i < len(command) and command[i] != " ":
                raise SystemExit("quoted argument runs into the next")
        else:
            while i < len(command) and command[i] != " ":
                c = command[i]
                if c in RESERVED:
                    raise SystemExit(f"reserved character {c!r} outside quotes")
                if c == "%":
                    if command[i + 1:i + 2] != "%":
                        raise SystemExit("field code in the action")
                    i += 1
                arg.append(c)
                i += 1
        args.append("".join(arg))
    return args


if __name__ == "__main__":
    for arg in split_exec(unescape_string(exec_value(sys.argv[1], sys.argv[2]))):
        print(arg)
