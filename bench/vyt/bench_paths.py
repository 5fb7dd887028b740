"""What the Python benchmarks of the controllers share: the checkout's test
helpers, examples and shipped module on the import path, and an option
parser whose --help prints the benchmark's own docstring."""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
for p in (os.path.join(ROOT, "tests", "python"), os.path.join(ROOT, "examples"), os.path.join(ROOT, "build", "python")):
    if p not in sys.path:
        sys.path.append(p)


def usage_parser(doc):
    """An ArgumentParser whose help is `doc` (the benchmark's docstring)."""

    class Usage(argparse.ArgumentParser):
        def format_help(self):
            return doc

    return Usage(add_help=True)
