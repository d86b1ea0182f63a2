# Tests of dump.
