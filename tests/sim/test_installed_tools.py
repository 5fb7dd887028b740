"""The simulated robot and the TCP relay as `cmake --install` leaves them:
installed into bin, runnable from there, and found by examples/korvel_sim.py
on PATH or under the install prefix.

The build folder is installed under a temporary DESTDIR (nothing outside it
is written). Environment: KORVEL_BUILD_DIR, KORVEL_EXAMPLES_DIR,
CMAKE_COMMAND.
"""
import importlib.util
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["KORVEL_BUILD_DIR"]
EXAMPLES = os.environ["KORVEL_EXAMPLES_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
TOOLS = ("korvel_sim_robot", "korvel_tcp_relay")


def configured_prefix():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            m = re.match(r"CMAKE_INSTALL_PREFIX:\w+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise AssertionError("no CMAKE_INSTALL_PREFIX in the build's cache")


def without_project_tools(env):
    """`env` without the variables that name the executables."""
    env = dict(env)
    env.pop("KORVEL_SIM_ROBOT_EXE", None)
    env.pop("KORVEL_TCP_RELAY_EXE", None)
    return env


class InstalledTools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvel_install_")
        cls.destdir = os.path.join(cls.tmp, "dest")
        env = dict(os.environ, DESTDIR=cls.destdir)
        done = subprocess.run([CMAKE, "--install", BUILD], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True)
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout)
        cls.prefix = cls.destdir + configured_prefix()
        cls.bindir = os.path.join(cls.prefix, "bin")
        # A checkout without build folders: korvel_sim.py, copied, and the
        # simulator's CMakeLists.txt by which it knows that it lies in one.
        cls.root = os.path.join(cls.tmp, "checkout")
        os.makedirs(os.path.join(cls.root, "examples"))
        os.makedirs(os.path.join(cls.root, "sim"))
        shutil.copy(os.path.join(EXAMPLES, "korvel_sim.py"), os.path.join(cls.root, "examples"))
        shutil.copy(os.path.join(EXAMPLES, os.pardir, "sim", "CMakeLists.txt"), os.path.join(cls.root, "sim"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.saved_env = dict(os.environ)
        os.environ.clear()
        os.environ.update(without_project_tools(self.saved_env))
        os.environ["PATH"] = "/usr/bin:/bin"
        spec = importlib.util.spec_from_file_location(
            "korvel_sim_copy", os.path.join(self.root, "examples", "korvel_sim.py"))
        self.korvel_sim = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(self.korvel_sim)

    def tearDown(self):
        os.environ.clear()
        os.environ.update(self.saved_env)
        shutil.rmtree(os.path.join(self.root, "build"), ignore_errors=True)

    def test_both_run_from_bin_with_the_installed_libraries(self):
        libdir = os.path.join(self.prefix, "lib")
        for name in TOOLS:
            exe = os.path.join(self.bindir, name)
            self.assertTrue(os.access(exe, os.X_OK), exe)
            # The project's libraries that the executable itself needs are
            # found beside its folder (its RUNPATH), without any variable.
            env = dict(os.environ)
            env.pop("LD_LIBRARY_PATH", None)
            needed = [line.split()[-1].strip("[]") for line in subprocess.run(
                ["objdump", "-p", exe], stdout=subprocess.PIPE, universal_newlines=True).stdout.splitlines()
                if line.split()[:1] == ["NEEDED"]]
            ours = [lib for lib in needed if lib.startswith("libkorvel_")]
            if name == "korvel_sim_robot":  # the relay needs none of them
                self.assertTrue(ours, needed)
            ldd = subprocess.run(["ldd", exe], stdout=subprocess.PIPE, universal_newlines=True, env=env).stdout
            found = dict((parts[0], parts[2]) for parts in (line.split() for line in ldd.splitlines())
                         if len(parts) >= 3 and parts[1] == "=>")
            for lib in ours:
                self.assertEqual(os.path.realpath(found.get(lib, "")), os.path.realpath(os.path.join(libdir, lib)))
            # It runs from the installed tree (the libraries' own RUNPATH
            # names the configured prefix, which DESTDIR moved: point there).
            env["LD_LIBRARY_PATH"] = libdir
            done = subprocess.run([exe, "--help"], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("Usage:", done.stdout)

    def test_found_on_path(self):
        os.environ["PATH"] = self.bindir + ":/usr/bin:/bin"
        self.assertEqual(self.korvel_sim.find_sim_executable(),
                         os.path.join(self.bindir, "korvel_sim_robot"))
        self.assertEqual(self.korvel_sim.find_relay_executable(),
                         os.path.join(self.bindir, "korvel_tcp_relay"))

    def test_found_under_the_configured_prefix(self):
        # A build folder without the executables, configured for the prefix.
        build = os.path.join(self.root, "build")
        os.makedirs(build)
        with open(os.path.join(build, "CMakeCache.txt"), "w") as cache:
            cache.write("CMAKE_INSTALL_PREFIX:PATH=%s\n" % self.prefix)
        self.assertEqual(self.korvel_sim.find_sim_executable(),
                         os.path.join(self.bindir, "korvel_sim_robot"))
        self.assertEqual(self.korvel_sim.find_relay_executable(),
                         os.path.join(self.bindir, "korvel_tcp_relay"))

    def test_the_variable_comes_first(self):
        os.environ["PATH"] = self.bindir + ":/usr/bin:/bin"
        os.environ["KORVEL_SIM_ROBOT_EXE"] = "/somewhere/korvel_sim_robot"
        self.assertEqual(self.korvel_sim.find_sim_executable(), "/somewhere/korvel_sim_robot")

    def test_not_found_names_what_to_do(self):
        if any(os.access(os.path.join(p, "bin", t), os.X_OK) for p in ("/usr/local",) for t in TOOLS):
            self.skipTest("the tools are installed under /usr/local on this machine")
        with self.assertRaises(FileNotFoundError) as caught:
            self.korvel_sim.find_sim_executable()
        self.assertIn("KORVEL_SIM_ROBOT_EXE", str(caught.exception))
        self.assertIn("cmake --install", str(caught.exception))

    def test_installed_simulator_serves_a_robot(self):
        os.environ["PATH"] = self.bindir + ":/usr/bin:/bin"
        os.environ["LD_LIBRARY_PATH"] = os.path.join(self.prefix, "lib")
        sim = self.korvel_sim.SimRobots(["Lyra7-INST%d" % os.getpid()], ready_timeout=90.0)
        try:
            self.assertTrue(sim.command(None, "help").startswith("ok help estop press|release ; "))
            with self.assertRaises(self.korvel_sim.SimError) as caught:
                sim.command("Lyra7-ELSEWHERE1", "status")
            self.assertIn("error no robot Lyra7-ELSEWHERE1", str(caught.exception))
            self.assertEqual(sim.status("Lyra7-INST%d" % os.getpid())["serial"], "Lyra7-INST%d" % os.getpid())
        finally:
            sim.close()


if __name__ == "__main__":
    unittest.main()
