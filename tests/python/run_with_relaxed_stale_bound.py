"""Runs a Python program (argv[1], with the rest of argv as its arguments)
after giving every controller it builds a 2 s stale-sample bound: for tests
that run example programs end to end on a loaded host and are not about a
robot that stops sending."""
import runpy
import sys

import korvelvyt

korvelvyt._set_stale_sample_bound_for_test(2.0)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
