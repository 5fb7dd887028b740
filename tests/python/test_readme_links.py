"""The README is a guide of at most 450 lines, and it and the reference
under docs/ hold together: every relative link in README.md and docs/*.md
points to an existing file, and every #anchor to a heading of that file
(anchors formed from headings as the usual Markdown renderers form them).
A link may wrap across lines, within its text or before its target, as
long as it stays in one paragraph. Every program the README shows is run by
one of the README's end-to-end tests: a program added to the README
without a test fails here."""
import glob
import os
import re
import shutil
import tempfile
import unittest

from readme_blocks import HERE, README, ROOT, fenced_blocks, named_programs, readme_lines

MAX_LINES = 450
# [text](target): the text may hold line breaks, the target may stand on
# the line after "(".
LINK = re.compile(r"\[[^\]]*\]\(\s*([^)\s]+)\s*\)")


def prose(path):
    """The file's lines outside fenced blocks."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    fenced = set()
    for _, start, body in fenced_blocks(lines):
        fenced.update(range(start - 1, start + len(body) + 1))
    return [line for n, line in enumerate(lines) if n not in fenced]


def paragraphs(path):
    """The file's prose as paragraphs (runs of lines between blank lines or
    fenced blocks, joined by line breaks): a link never spans two."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for _, start, body in fenced_blocks(lines):
        for n in range(start - 1, start + len(body) + 1):
            lines[n] = ""
    out, current = [], []
    for line in lines + [""]:
        if line.strip():
            current.append(line)
        elif current:
            out.append("\n".join(current))
            current = []
    return out


def link_targets(path):
    return [target for paragraph in paragraphs(path) for target in LINK.findall(paragraph)]


def broken_links(files, root):
    """Each relative link of `files` whose file or heading does not exist,
    as "<file relative to root>: <target> (why)"."""
    broken = []
    for path in files:
        for target in link_targets(path):
            if re.match(r"^[a-z]+:", target):
                continue  # not relative
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            where = "%s: %s" % (os.path.relpath(path, root), target)
            if not os.path.exists(dest):
                broken.append(where + " (no such file)")
            elif anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
                broken.append(where + " (no such heading)")
    return broken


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
        self.assertEqual(broken_links(files, ROOT), [])

    def test_links_that_wrap_across_lines_are_checked(self):
        folder = tempfile.mkdtemp(prefix="korvel_links_")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(os.path.join(folder, "b.md"), "w", encoding="utf-8") as f:
            f.write("# A heading\n\nText.\n")
        guide = os.path.join(folder, "a.md")
        with open(guide, "w", encoding="utf-8") as f:
            f.write("# Top\n"
                    "\n"
                    "A link whose text wraps [to a\n"
                    "missing heading](b.md#no-such-heading), one whose target wraps [here](\n"
                    "b.md#missing-too), and one to a file that is not there [at\n"
                    "all](\n"
                    "  c.md#top  ).\n"
                    "Sound ones wrap too: [a\n"
                    "heading](b.md#a-heading), [this](\n"
                    "#top).\n"
                    "\n"
                    "```python\n"
                    "x = [1](2)\n"
                    "```\n"
                    "[Not a link\n"
                    "\n"
                    "across a paragraph](b.md#nowhere)\n")
        self.assertEqual(link_targets(guide), ["b.md#no-such-heading", "b.md#missing-too", "c.md#top",
                                               "b.md#a-heading", "#top"])
        self.assertEqual(broken_links([guide], folder),
                         ["a.md: b.md#no-such-heading (no such heading)",
                          "a.md: b.md#missing-too (no such heading)",
                          "a.md: c.md#top (no such file)"])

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
