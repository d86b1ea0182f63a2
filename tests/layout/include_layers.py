#!/usr/bin/env python3
"""Checks that every source file includes only headers of its own folder or
of a folder below it, in the order a record takes through zonepull:

    platform -> zonepull/wire -> zonepull/run, zonepull/text
             -> zonepull/dump, zonepull/tsig, zonepull/zonefile, zonepull/verify
             -> zonepull/xfr -> zonepull (the program), srvpoke, zonepulld

Folders of one rank are siblings and include none of each other's headers.
With a tree given as the argument, that tree is checked; prints each
include that breaks the order and exits 1 when there is one."""
import os
import re
import sys

RANKS = {
    'platform': 0,
    'zonepull/wire': 1,
    'zonepull/run': 2,
    'zonepull/text': 2,
    'zonepull/dump': 3,
    'zonepull/tsig': 3,
    'zonepull/zonefile': 3,
    'zonepull/verify': 3,
    'zonepull/xfr': 4,
    'zonepull': 5,
    'srvpoke': 5,
    'zonepulld': 5,
}
# Where a quoted include is looked for besides the including file's folder.
INCLUDE_ROOTS = ['', 'zonepull']
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    return os.path.dirname(path)


def resolve(top, including, name):
    """The header's path from the tree's top, as the compiler finds it."""
    for base in [folder_of(including)] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(top, candidate)):
            return candidate
    return None


def violations(top):
    found = []
    for folder in RANKS:
        directory = os.path.join(top, folder)
        if not os.path.isdir(directory):
            continue
        for entry in sorted(os.listdir(directory)):
            if not entry.endswith(('.cpp', '.hpp')):
                continue
            path = os.path.join(folder, entry)
            with open(os.path.join(top, path), encoding='utf-8') as source:
                text = source.read()
            for name in INCLUDE.findall(text):
                header = resolve(top, path, name)
                if header is None:
                    found.append(f'{path}: "{name}" is not in the tree')
                    continue
                target = folder_of(header)
                if target == folder:
                    continue
                if target not in RANKS:
                    found.append(f'{path}: "{name}" lies outside the layered folders')
                elif RANKS[target] >= RANKS[folder]:
                    found.append(f'{path}: "{name}" is in {target}, which is not below {folder}')
    return found


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    found = violations(os.path.abspath(top))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
