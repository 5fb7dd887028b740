"""The C++ package as `cmake --install` leaves it, used by a project of its
own (consumer/): found with find_package through CMAKE_PREFIX_PATH, every
installed header compiled on its own, every name of ours that an installed
header mentions (korvel::..., in code or in comments) declared by the
installed headers, korvel::zum linked, the program run.

The build folder is installed under a temporary DESTDIR (nothing outside it
is written). Environment: KORVEL_BUILD_DIR, CMAKE_COMMAND,
KORVEL_CXX_COMPILER, KORVEL_INSTALL_LIBDIR.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["KORVEL_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CXX = os.environ.get("KORVEL_CXX_COMPILER", "")
LIBDIR = os.environ.get("KORVEL_INSTALL_LIBDIR", "lib")
CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "consumer")
PREFIX = "/opt/korvelvyt"
# The package's include folder, relative to the prefix: what korvel::zum
# puts on a consumer's include path.
INCLUDE_DIR = os.path.join("include", "korvelvyt")
STEP_TIMEOUT_S = 240


def run(cmd, env=None, cwd=None):
    """Runs `cmd`; its output, or a failure that shows it."""
    try:
        done = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=STEP_TIMEOUT_S)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("{} did not end within {} s:\n{}".format(" ".join(cmd), STEP_TIMEOUT_S, e.output))
    if done.returncode != 0:
        raise AssertionError("{} failed ({}):\n{}".format(" ".join(cmd), done.returncode, done.stdout))
    return done.stdout


def files_under(root):
    """Every file under `root`, by its path relative to `root`."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


# A name of ours as the headers write it: korvel::zum::Robot,
# korvel::base::Interrupted, korvel::zum::Robot::Stop, korvel::base's.
QUALIFIED = re.compile(r"\bkorvel(?:::[A-Za-z_]\w*)+")


def names_mentioned(texts):
    """The entities of namespace korvel that `texts` (header texts) mention,
    each as the namespace member a using-declaration can name: a member of
    a class or an enumerator is taken by its class or enum
    (korvel::zum::Robot::Stop -> korvel::zum::Robot); a namespace alone is
    left out. Namespaces are the names the texts declare as such."""
    namespaces = set()
    for text in texts:
        namespaces.update(re.findall(r"\bnamespace\s+(\w+)\s*\{", text))
    names = set()
    for text in texts:
        for mention in QUALIFIED.findall(text):
            parts = mention.split("::")
            depth = 1
            while depth < len(parts) and parts[depth] in namespaces:
                depth += 1
            if depth < len(parts):
                names.add("::".join(parts[:depth + 1]))
    return sorted(names)


def consumer_env():
    """The environment without anything that would point find_package
    elsewhere than the prefix given on the command line."""
    env = dict(os.environ)
    for name in ("CMAKE_PREFIX_PATH", "korvelvyt_DIR", "korvelvyt_ROOT", "DESTDIR"):
        env.pop(name, None)
    return env


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvel_package_")
        try:
            destdir = os.path.join(cls.tmp, "dest")
            run([CMAKE, "--install", BUILD, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=destdir))
            cls.prefix = destdir + PREFIX
            cls.headers = [os.path.join("include", f) for f in files_under(os.path.join(cls.prefix, "include"))]
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_headers_lie_in_the_package_include_folder(self):
        self.assertIn(os.path.join(INCLUDE_DIR, "zum", "robot.h"), self.headers)
        outside = [h for h in self.headers if not h.startswith(INCLUDE_DIR + os.sep)]
        self.assertEqual(outside, [], "installed outside " + INCLUDE_DIR)

    def header_texts(self):
        texts = []
        for h in self.headers:
            with open(os.path.join(self.prefix, h), encoding="utf-8") as f:
                texts.append(f.read())
        return texts

    def test_names_are_found_as_the_headers_write_them(self):
        # The scan itself, on a sample: members and enumerators by their
        # class, namespaces alone left out, undeclared namespaces kept whole.
        sample = ("namespace korvel {\nnamespace zum {\n"
                  "// korvel::zum::Robot::Stop, korvel::zum::Mode::IDLE, korvel::base's check,\n"
                  "// korvel::base::Interrupted, korvel::vyt::JointTeleopLAN.\n"
                  "}\n}\nnamespace korvel {\nnamespace base {}\n}\n")
        self.assertEqual(names_mentioned([sample]),
                         ["korvel::base::Interrupted", "korvel::vyt", "korvel::zum::Mode", "korvel::zum::Robot"])
        # The robot client's header says what it throws when interrupted.
        self.assertIn("korvel::base::Interrupted", names_mentioned(self.header_texts()))

    def test_consumer_compiles_every_header_links_and_runs(self):
        included = [os.path.relpath(h, INCLUDE_DIR) for h in self.headers if h.startswith(INCLUDE_DIR + os.sep)]
        build = os.path.join(self.tmp, "consumer-build")
        configure = [CMAKE, "-S", CONSUMER, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DCMAKE_PREFIX_PATH=" + self.prefix,
                     "-DKORVEL_INSTALLED_HEADERS=" + ";".join(included),
                     "-DKORVEL_NAMES_MENTIONED=" + ";".join(names_mentioned(self.header_texts()))]
        if CXX:
            configure.append("-DCMAKE_CXX_COMPILER=" + CXX)
        env = consumer_env()
        run(configure, env=env)
        # The package found is the one just installed.
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            found = re.search(r"^korvelvyt_DIR:\w+=(.*)$", cache.read(), re.M)
        self.assertIsNotNone(found, "no korvelvyt_DIR in the consumer's cache")
        self.assertEqual(os.path.realpath(found.group(1)),
                         os.path.realpath(os.path.join(self.prefix, LIBDIR, "cmake", "korvelvyt")))
        run([CMAKE, "--build", build, "-j", "2"], env=env)
        # The libraries are found beside each other in the installed lib
        # folder, not wherever their run path points outside DESTDIR.
        env["LD_LIBRARY_PATH"] = os.path.join(self.prefix, LIBDIR)
        out = run([os.path.join(build, "korvel_install_consumer")], env=env)
        self.assertIn("installed package: ok", out)


if __name__ == "__main__":
    unittest.main()
