# Tests of entry.
