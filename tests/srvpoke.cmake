# Tests of srvpoke.
