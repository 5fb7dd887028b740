"""The shipped korvelvyt (the build's python/ folder, the one cmake --install
installs) has no hook that can lengthen a safety bound: the stale-bound test
seams live only in the tests' copy of the module (python-test/), which the
tests import first. The private diagnostics stay in the shipped module."""
import glob
import os
import subprocess
import sys
import unittest

SHIPPED = os.environ["KORVEL_PY_MODULE_DIR"]
TESTS_COPY = os.environ["KORVEL_PY_TEST_MODULE_DIR"]
BUILD = os.environ["KORVEL_BUILD_DIR"]

PROBE = ("import korvelvyt, sys\n"
         "print('file', korvelvyt.__file__)\n"
         "print('names', ' '.join(sorted(n for n in dir(korvelvyt) if n.startswith('_') and not n.startswith('__'))))\n")


def private_names(path):
    """(file of the korvelvyt imported, its private names) with `path` as
    PYTHONPATH."""
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", PROBE], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, env=env, timeout=120)
    lines = dict(line.split(" ", 1) if " " in line else (line, "") for line in out.stdout.splitlines())
    if out.returncode != 0 or "file" not in lines:
        raise AssertionError("import failed:\n" + out.stdout)
    return lines["file"], lines.get("names", "").split()


class ShippedModuleTest(unittest.TestCase):
    def test_shipped_module_has_no_stale_bound_hook(self):
        where, names = private_names(SHIPPED)
        self.assertEqual(os.path.realpath(os.path.dirname(where)), os.path.realpath(SHIPPED))
        self.assertEqual([n for n in names if n.startswith("_set_stale")], [])
        # The diagnostics weaken nothing and stay.
        for name in ("_loop_statistics", "_record_cycles", "_recorded_cycles", "_step_failures"):
            self.assertIn(name, names)

    def test_tests_import_their_copy_with_the_hooks(self):
        import korvelvyt
        import korvelzum
        self.assertEqual(os.path.realpath(os.path.dirname(korvelvyt.__file__)), os.path.realpath(TESTS_COPY))
        self.assertEqual(os.path.realpath(os.path.dirname(korvelzum.__file__)), os.path.realpath(SHIPPED))
        for name in ("_set_stale_bound_for_test", "_set_stale_sample_bound_for_test", "_loop_statistics"):
            self.assertTrue(hasattr(korvelvyt, name), name)

    def test_install_takes_the_shipped_module_only(self):
        scripts = glob.glob(os.path.join(BUILD, "**", "cmake_install.cmake"), recursive=True)
        text = {p: open(p).read() for p in scripts}
        shipped = [p for p, t in text.items()
                   if os.path.join(os.path.realpath(SHIPPED), "korvelvyt.cpython-38") in t]
        self.assertEqual(len(shipped), 1, "install scripts naming the shipped module: %s" % shipped)
        self.assertEqual([p for p, t in text.items() if os.path.realpath(TESTS_COPY) in t], [])


if __name__ == "__main__":
    unittest.main()
