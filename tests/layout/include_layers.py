#!/usr/bin/env python3
"""Checks that every source file includes only headers of its own folder or
of a folder below it, in the order a record takes through zonepull:

    platform -> dns/wire -> dns/tsig
             -> zonepull/run, zonepull/text, zonepulld/control
             -> zonepull/dump, zonepull/zonefile, zonepull/verify, zonepulld/catalog
             -> zonepull/xfr -> zonepull (the program), srvpoke, zonepulld

Folders of one rank are siblings and include none of each other's headers.
platform and dns serve every program; a program's own folders are its
alone, so zonepull includes nothing of zonepulld's and zonepulld nothing of
zonepull's but the header zonepull publishes for it (its exit statuses and
result line). The system's service headers (sockets, files, processes,
signals, libraries) are included by platform only: everything else reaches
the system through its tables.

With a tree given as the argument, that tree is checked; prints each
include that breaks a rule and exits 1 when there is one."""
import os
import re
import sys

RANKS = {
    'platform': 0,
    'dns/wire': 1,
    'dns/tsig': 2,
    'zonepull/run': 3,
    'zonepull/text': 3,
    'zonepulld/control': 3,
    'zonepull/dump': 4,
    'zonepull/zonefile': 4,
    'zonepull/verify': 4,
    'zonepulld/catalog': 4,
    'zonepull/xfr': 5,
    'zonepull': 6,
    'srvpoke': 6,
    'zonepulld': 6,
}
# The folders every program may use; any other folder belongs to the
# program its path starts with.
SHARED = ('platform', 'dns')
# Headers of one program that another reads, with why.
PUBLISHED = {
    'zonepull/run/result.hpp': 'zonepull writes the result line that zonepulld reads',
}
# Where a quoted include is looked for besides the including file's folder;
# no two of them hold the same name.
INCLUDE_ROOTS = ['', 'dns', 'zonepull', 'zonepulld']
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
# The system's services, which only platform calls.
SYSTEM_SERVICES = re.compile(r'^(sys/.*|netinet/.*|arpa/.*|unistd\.h|fcntl\.h|poll\.h|netdb\.h|resolv\.h|'
                             r'signal\.h|dirent\.h|dlfcn\.h|semaphore\.h|spawn\.h)$')


def folder_of(path):
    return os.path.dirname(path)


def owner_of(folder):
    """The program a folder belongs to, or None for a shared one."""
    top = folder.split('/')[0]
    return None if top in SHARED else top


def resolve(top, including, name):
    """The header's path from the tree's top, as the compiler finds it, and
    the other roots that hold the same name (which make the include
    depend on the order of the include paths)."""
    own = os.path.normpath(os.path.join(folder_of(including), name))
    if os.path.isfile(os.path.join(top, own)):
        return own, []
    found = []
    for base in INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(top, candidate)) and candidate not in found:
            found.append(candidate)
    return (found[0], found[1:]) if found else (None, [])


def include_problem(folder, name, header):
    """Why including `header` from `folder` breaks the order, or None."""
    target = folder_of(header)
    if target == folder:
        return None
    if target not in RANKS:
        return f'"{name}" lies outside the layered folders'
    if RANKS[target] >= RANKS[folder]:
        return f'"{name}" is in {target}, which is not below {folder}'
    owner, target_owner = owner_of(folder), owner_of(target)
    if target_owner is not None and target_owner != owner and header not in PUBLISHED:
        return f'"{name}" is in {target}, which belongs to {target_owner}, not to {owner}'
    return None


def violations(top):
    if not any(os.path.isdir(os.path.join(top, folder)) for folder in RANKS):
        return [f'{top} holds none of the layered folders']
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
                header, also = resolve(top, path, name)
                if header is None:
                    found.append(f'{path}: "{name}" is not in the tree')
                    continue
                if also:
                    found.append(f'{path}: "{name}" is both {header} and {", ".join(also)}')
                problem = include_problem(folder, name, header)
                if problem:
                    found.append(f'{path}: {problem}')
            if folder != 'platform':
                for name in SYSTEM_INCLUDE.findall(text):
                    if SYSTEM_SERVICES.match(name):
                        found.append(f'{path}: <{name}> is a system service, which only platform calls')
    return found


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    found = violations(os.path.abspath(top))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
