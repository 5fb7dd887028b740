"""The shipped korvelvyt (the build's python/ folder, the one cmake --install
installs) has no hook that can lengthen a safety bound: the stale-bound test
seams live only in the tests' copy of the module (python-test/), which the
tests import first. The private diagnostics stay in the shipped module.

What `cmake --install` lays down (installed under a temporary DESTDIR) exports
no native test seam either: no installed module or library has a ForTest or
TestSeam name in its dynamic symbol table, a program could not reach one
through ctypes or dlsym, and each module exports its PyInit function alone."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SHIPPED = os.environ["KORVEL_PY_MODULE_DIR"]
TESTS_COPY = os.environ["KORVEL_PY_TEST_MODULE_DIR"]
BUILD = os.environ["KORVEL_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND") or "cmake"
NM = os.environ.get("KORVEL_NM") or "nm"

# A native seam that loosens a rule (a bound, a wait, a guard) is named so.
SEAM_NAME = re.compile(r"ForTest|TestSeam")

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
        self.assertEqual([n for n in names if n.startswith("_set_")], [])
        # The diagnostics weaken nothing and stay.
        for name in ("_loop_statistics", "_record_cycles", "_recorded_cycles", "_step_failures"):
            self.assertIn(name, names)

    def test_tests_import_their_copy_with_the_hooks(self):
        import korvelvyt
        import korvelzum
        self.assertEqual(os.path.realpath(os.path.dirname(korvelvyt.__file__)), os.path.realpath(TESTS_COPY))
        self.assertEqual(os.path.realpath(os.path.dirname(korvelzum.__file__)), os.path.realpath(SHIPPED))
        for name in ("_set_stale_bound_for_test", "_set_stale_sample_bound_for_test", "_set_connect_wait_for_test",
                     "_loop_statistics"):
            self.assertTrue(hasattr(korvelvyt, name), name)

    def test_install_takes_the_shipped_module_only(self):
        scripts = glob.glob(os.path.join(BUILD, "**", "cmake_install.cmake"), recursive=True)
        text = {}
        for p in scripts:
            with open(p) as f:
                text[p] = f.read()
        shipped = [p for p, t in text.items()
                   if os.path.join(os.path.realpath(SHIPPED), "korvelvyt.cpython-38") in t]
        self.assertEqual(len(shipped), 1, "install scripts naming the shipped module: %s" % shipped)
        self.assertEqual([p for p, t in text.items() if os.path.realpath(TESTS_COPY) in t], [])


def dynamic_symbols(path):
    """The names (demangled) that `path` defines in its dynamic symbol
    table: what dlsym, ctypes and the dynamic linker can find there."""
    out = subprocess.run([NM, "-D", "--defined-only", "-C", path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("%s -D %s failed:\n%s" % (NM, path, out.stdout))
    # "<address> <type> <name>"; the name may hold spaces.
    return [line.split(None, 2)[2] for line in out.stdout.splitlines() if len(line.split(None, 2)) == 3]


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


class InstalledSymbolsTest(unittest.TestCase):
    """The build installed under a temporary DESTDIR (nothing outside it is
    written): every native file there, as a program on this machine would
    load it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvel_symbols_")
        done = subprocess.run([CMAKE, "--install", BUILD], env=dict(os.environ, DESTDIR=cls.tmp),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                              timeout=300)
        if done.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + done.stdout)
        cls.files = sorted(os.path.join(d, f) for d, _, fs in os.walk(cls.tmp) for f in fs
                           if not os.path.islink(os.path.join(d, f)) and is_elf(os.path.join(d, f)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_installed(self, probe):
        """Runs `probe` in CPython 3.8 on the installed modules and libraries
        (the modules' RUNPATH names the configured prefix; DESTDIR moved it,
        and the library path points there instead: it is searched first)."""
        (module,) = self.installed(r"^korvelvyt\.cpython-38.*\.so$")
        (zum_library,) = self.installed(r"^libkorvel_zum\.so")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(module),
                   LD_LIBRARY_PATH=os.path.dirname(zum_library))
        out = subprocess.run([sys.executable, "-c", probe], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True, env=env, cwd=self.tmp, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout)
        return out.stdout

    def installed(self, pattern):
        found = [f for f in self.files if re.search(pattern, os.path.basename(f))]
        self.assertTrue(found, "nothing installed matches %s among %s" % (pattern, self.files))
        return found

    def test_the_modules_and_libraries_are_installed(self):
        for pattern in (r"^korvelvyt\.cpython-38.*\.so$", r"^korvelzum\.cpython-38.*\.so$",
                        r"^libkorvel_zum\.so", r"^libkorvel_runtime\.so", r"^libkorvel_msgs\.so",
                        r"^libkorvel_middleware2\.so", r"^korvel_wan_link$"):
            self.assertEqual(len(self.installed(pattern)), 1, pattern)
        # The WAN links' process lies where a controller looks for it: beside
        # the libraries' folder, in libexec/korvelvyt.
        (library,) = self.installed(r"^libkorvel_middleware2\.so")
        (program,) = self.installed(r"^korvel_wan_link$")
        self.assertEqual(os.path.realpath(program),
                         os.path.realpath(os.path.join(os.path.dirname(library), "..", "libexec", "korvelvyt",
                                                       "korvel_wan_link")))

    def test_an_installed_wan_controller_starts_the_installed_link_process(self):
        # A server site on a port held here: the refusal comes from the link's
        # process, so the installed module found and ran the installed one.
        probe = ("import socket, korvelvyt\n"
                 "held = socket.socket(); held.bind(('127.0.0.1', 0)); held.listen(1)\n"
                 "cfg = korvelvyt.NetworkCfg(); cfg.is_tcp_server = True\n"
                 "cfg.public_ipv4_address = '127.0.0.1'; cfg.listening_port = held.getsockname()[1]\n"
                 "cfg.wan_interface_whitelist = ['127.0.0.1']; cfg.lan_interface_whitelist = ['127.0.0.1']\n"
                 "try:\n"
                 "    korvelvyt.JointTeleopWAN('Lyra7-INSTALLED', cfg)\n"
                 "except RuntimeError as e:\n"
                 "    print('refused', e)\n")
        self.assertRegex(self.run_installed(probe), r"refused \[korvel::vyt::JointTeleopWAN\] Cannot listen on 127\.0\.0\.1:\d+: "
                                     r"another process holds this port")

    def test_no_installed_file_exports_a_test_seam(self):
        exported = {}
        for path in self.files:
            seams = [name for name in dynamic_symbols(path) if SEAM_NAME.search(name)]
            if seams:
                exported[os.path.relpath(path, self.tmp)] = "%d, as %s" % (len(seams), seams[:3])
        self.assertEqual(exported, {}, "test seams in the installed files' dynamic symbol tables")

    def test_each_module_exports_its_init_function_alone(self):
        for name in ("korvelvyt", "korvelzum"):
            (module,) = self.installed(r"^%s\.cpython-38.*\.so$" % name)
            names = dynamic_symbols(module)
            self.assertEqual(names[:3], ["PyInit_" + name], "%s exports %d names" % (module, len(names)))

    def test_the_installed_modules_run_on_the_installed_libraries(self):
        (module,) = self.installed(r"^korvelvyt\.cpython-38.*\.so$")
        (zum_library,) = self.installed(r"^libkorvel_zum\.so")
        probe = ("import korvelvyt, korvelzum\n"
                 "print('files', korvelvyt.__file__, korvelzum.__file__)\n"
                 "print('names', ' '.join(n for n in dir(korvelvyt) if n.startswith('_set_')))\n"
                 "print('zum', ' '.join(sorted({l.split()[-1] for l in open('/proc/self/maps')\n"
                 "                              if 'libkorvel_zum' in l})))\n")
        lines = dict(line.split(" ", 1) if " " in line else (line, "") for line in self.run_installed(probe).splitlines())
        self.assertEqual([os.path.dirname(f) for f in lines["files"].split()], [os.path.dirname(module)] * 2)
        self.assertEqual(lines["names"], "")
        self.assertEqual(lines["zum"].split(), [zum_library])


if __name__ == "__main__":
    unittest.main()
