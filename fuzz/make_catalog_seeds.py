#!/usr/bin/python3
"""Writes the seeds of fuzz_catalog_reader into fuzz/corpus/catalog_reader/.

Each seed is what the target reads: the switches byte (bit 0: MEMBER_ALLOW,
bit 1: MEMBER_MAX 3, bit 2: group "a" with files of its own, bit 3: the members held already),
then a
catalog zone's text as zonepull's modern profile writes it: $ORIGIN lines
and owners relative to them. The catalogs: members with groups, changes of
ownership and custom properties; version 1 and no version; an ID with two
PTRs and a member under two IDs; names that are no zone names or would
leave the members' directory; more members than MEMBER_MAX; junk passed
over; a parse error.

    /usr/bin/python3 fuzz/make_catalog_seeds.py
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus", "catalog_reader")

HEAD = ("$ORIGIN example.\n"
        "catalog\t0\tIN\tSOA\tinvalid. hostmaster.invalid. (\n\t\t1 3600 600 2147483646 0 )\n"
        "$ORIGIN catalog.example.\n"
        "@\t0\tIN\tNS\tinvalid.\n")
VERSION = "version\t0\tIN\tTXT\t\"2\"\n"


def member(uid, zone, group=None, coo=None):
    text = f"{uid}.zones\t0\tIN\tPTR\t{zone}\n"
    if group is not None:
        text += f"group.{uid}.zones\t0\tIN\tTXT\t\"{group}\"\n"
    if coo is not None:
        text += f"coo.{uid}.zones\t0\tIN\tPTR\t{coo}\n"
    return text


SEEDS = {
    "members": (5, VERSION + member("m1", "a.example.") + member("m2", "b.example.com.", "a") +
                member("m3", "c.example.", coo="other.example.") +
                "colour.ext.m3.zones\t0\tIN\tTXT\t\"blue\"\n" + member("m4", "x.a.example.", "a")),
    "version-1": (0, "version\t0\tIN\tTXT\t\"1\"\n" + member("m1", "a.example.")),
    "no-version": (0, member("m1", "a.example.")),
    "two-ptrs": (8, VERSION + member("m1", "a.example.") + member("m1", "b.example.") +
                 member("m2", "c.example.") + member("m3", "c.example.")),
    "bad-names": (1, VERSION + member("m1", "a\\/b.example.") + member("m2", ".") +
                  member("m3", "catalog.example.") + member("m4", "evil.org.") +
                  member("m5", "\\.hidden.example.") + member("m6", "*.example.") +
                  member("m7", ("a" * 63 + ".") * 3 + "d" * 61 + ".")),
    "past-max": (2, VERSION + "".join(member(f"id{i}", f"z{i}.example.") for i in range(6))),
    "junk": (0, VERSION + "zones\t0\tIN\tPTR\tstray.example.\n"
             "m1.zones\t0\tIN\tTXT\t\"not a member\"\n"
             "deep.x.m1.zones\t0\tIN\tPTR\tdeep.example.\n"
             "group.m9.zones\t0\tIN\tTXT\t\"alone\"\n"
             "other\t0\tIN\tA\t192.0.2.1\n"
             "$ORIGIN elsewhere.\n@\t0\tIN\tTXT\t\"outside\"\n"),
    "two-groups": (4, VERSION + member("m1", "a.example.", "a") + "group.m1.zones\t0\tIN\tTXT\t\"b\"\n"),
    "parse-error": (0, VERSION + "m1.zones\t0\tIN\tPTR\n"),
}


def main():
    os.makedirs(CORPUS, exist_ok=True)
    for name, (switches, body) in SEEDS.items():
        with open(os.path.join(CORPUS, name), "wb") as seed:
            seed.write(bytes([switches]) + (HEAD + body).encode())


if __name__ == "__main__":
    main()
