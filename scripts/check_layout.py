#!/usr/bin/env python3
"""The gateway's folder rules, checked on every test run; prints each break and exits 1.

- registry/ holds names, ids and states: it includes nothing from transport/, public/,
  control/ or auth/, and names no connection (no tcp::socket, no ByteStream);
- the ports' folders, public/, control/, auth/ and inspect/, never include one another;
- only the composition root, main.cpp, includes the ports' folders.

Usage: scripts/check_layout.py [GATEWAY_DIR]   (default: gateway/ of this checkout)
"""
import os
import re
import sys

PORTS = ("public", "control", "auth", "inspect")
INCLUDE = re.compile(r'^\s*#\s*include\s+"gateway/([a-z_]+)/')
CONNECTION = re.compile(r"\b(tcp::socket|basic_stream_socket|ByteStream)\b")


def folder_of(path, root):
    parts = os.path.relpath(path, root).split(os.sep)
    return parts[0] if len(parts) > 1 else ""  # "" for main.cpp at the top


def breaks_in(path, root):
    folder = folder_of(path, root)
    found = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            where = "%s:%d" % (os.path.relpath(path, os.path.dirname(root)), number)
            code = line.split("//", 1)[0]
            included = INCLUDE.match(line)
            if included:
                target = included.group(1)
                if folder == "registry" and target in ("transport",) + PORTS:
                    found.append("%s: registry/ includes %s/" % (where, target))
                elif target in PORTS and folder in PORTS and target != folder:
                    found.append("%s: %s/ includes %s/; the ports never include one another" % (where, folder, target))
                elif target in PORTS and folder not in PORTS and folder != "":
                    found.append("%s: %s/ includes %s/; only main.cpp includes the ports" % (where, folder, target))
            if folder == "registry" and CONNECTION.search(code):
                found.append("%s: registry/ names a connection (%s)" % (where, CONNECTION.search(code).group(1)))
    return found


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "gateway"))
    found = []
    for directory, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith((".hpp", ".cpp")):
                found += breaks_in(os.path.join(directory, name), root)
    for line in found:
        print(line)
    if found:
        print("gateway layout: %d break(s) of the folder rules (scripts/check_layout.py)" % len(found))
        return 1
    print("gateway layout: the folder rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
