"""The README is a guide of at most 450 lines, and it and the reference
under docs/ hold together: every relative link in README.md and docs/*.md
points to an existing file, and every #anchor to a heading of that file
(anchors formed from headings as the usual Markdown renderers form them).
Every program the README shows is run by one of the README's end-to-end
tests: a program added to the README without a test fails here."""
import glob
import os
import re
import unittest

from readme_blocks import HERE, README, ROOT, fenced_blocks, named_programs, readme_lines

MAX_LINES = 450
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def prose(path):
    """The file's lines outside fenced blocks."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    fenced = set()
    for _, start, body in fenced_blocks(lines):
        fenced.update(range(start - 1, start + len(body) + 1))
    return [line for n, line in enumerate(lines) if n not in fenced]


def anchors(path):
    seen, out = {}, set()
    for line in prose(path):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else "%s-%d" % (slug, n))
    return out


class ReadmeLinksTest(unittest.TestCase):
    def test_the_readme_is_a_guide(self):
        self.assertLessEqual(len(readme_lines()), MAX_LINES)

    def test_every_relative_link_resolves(self):
        files = [README] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
        self.assertGreater(len(files), 1, "no docs/*.md")
        broken = []
        for path in files:
            for line in prose(path):
                for target in LINK.findall(line):
                    if re.match(r"^[a-z]+:", target):
                        continue  # not relative
                    file_part, _, anchor = target.partition("#")
                    dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                    where = "%s: %s" % (os.path.relpath(path, ROOT), target)
                    if not os.path.exists(dest):
                        broken.append(where + " (no such file)")
                    elif anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
                        broken.append(where + " (no such heading)")
        self.assertEqual(broken, [])

    def test_every_program_shown_is_run_by_a_test(self):
        lines = readme_lines()
        python = [(start, body) for language, start, body in fenced_blocks(lines) if language == "python"]
        self.assertTrue(python, "README.md shows no program")
        named = named_programs(lines)
        # The first program's test runs the first python block, whatever its name.
        unnamed = [start for start, body in python[1:] if start not in {s for s, _ in named.values()}]
        self.assertEqual(unnamed, [], "python blocks at these lines name no file (\"# name.py: ...\")")
        sources = ""
        for path in sorted(glob.glob(os.path.join(HERE, "test_readme_*_e2e.py"))):
            with open(path, encoding="utf-8") as f:
                sources += f.read()
        first = python[0][0]
        untested = sorted(name for name, (start, _) in named.items()
                          if start != first and '"%s"' % name not in sources)
        self.assertEqual(untested, [], "README.md shows programs that no test_readme_*_e2e.py runs")


if __name__ == "__main__":
    unittest.main()
