#!/usr/bin/env python3
"""Checks the relative links of every Markdown file in a tree.

Each link that names no scheme (not https:, mailto: ...) must name a file
or folder that exists, and a #fragment on a Markdown file must name one of
its headings as GitHub turns them into anchors. Fenced code and inline
code are not links. Prints one line for each broken link and exits 1 when
there is one; exits 0 otherwise.

Usage: check_links.py [ROOT]   (ROOT: the tree, the current folder by default)
       check_links.py --self-test (checks the checker on a tree of its own)
"""

import os
import re
import sys
import tempfile

# Folders that are not the project's own text: the version control's,
# hidden ones, and build trees.
SKIPPED_FOLDER = re.compile(r"^(\.|build$|build-)")

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
# A code span, which may go on over a line's end but not past a blank line.
INLINE_CODE = re.compile(r"(`+)(?:(?!\n[ \t]*\n).)+?\1", re.DOTALL)
# [text](target) and [text](target "title"); ![alt](target) as well.
INLINE_LINK = re.compile(r"\]\(\s*<?([^()\s<>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def text_lines(path):
    """The file's lines outside fenced code, each with its number."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            m = FENCE.match(line)
            if fence is None and m:
                fence = m.group(1)[0] * len(m.group(1))
                continue
            if fence is not None:
                if line.strip().startswith(fence) and line.strip().strip(fence[0]) == "":
                    fence = None
                continue
            yield number, line


def slug(heading):
    """A heading's anchor as GitHub makes it: the text without markup,
    lower case, punctuation other than '-' and '_' dropped, each space a
    '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link: its text
    text = re.sub(r"<[^>]+>", "", text)  # HTML tags
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"(?<!\w)_+|_+(?!\w)", "", text)  # _emphasis_, not snake_case
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


anchors_of = {}


def anchors(path):
    """The anchors of a Markdown file: its headings', numbered -1, -2 ...
    where a heading repeats, and those of HTML anchors."""
    if path in anchors_of:
        return anchors_of[path]
    found, seen = set(), {}
    previous = None
    for _, line in text_lines(path):
        heading = None
        m = ATX_HEADING.match(line)
        if m:
            heading = m.group(2)
        elif previous and previous.strip() and SETEXT_UNDERLINE.match(line) \
                and not ATX_HEADING.match(previous) and not previous.startswith(("    ", "\t")):
            heading = previous
        if heading is not None:
            base = slug(heading)
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
        found.update(HTML_ANCHOR.findall(line))
        previous = line
    anchors_of[path] = found
    return found


def links(path):
    """The link targets of a Markdown file, each with its line number."""
    lines = {}
    for number, line in text_lines(path):
        lines[number] = line
    # Fenced code as empty lines, and code spans as the line ends they
    # held, so that a link's line is counted right.
    text = "\n".join(lines.get(n, "") for n in range(1, max(lines, default=0) + 1))
    text = INLINE_CODE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for number, line in enumerate(text.split("\n"), 1):
        m = REFERENCE_DEFINITION.match(line)
        if m:
            yield number, m.group(1)
            continue
        for m in INLINE_LINK.finditer(line):
            yield number, m.group(1)


def broken(root, path, target):
    """Why target, a link in path, is broken; None when it is not."""
    if not target or SCHEME.match(target) or target.startswith("//"):
        return None
    name, _, fragment = target.partition("#")
    if not name:
        destination = path
    elif name.startswith("/"):
        destination = os.path.join(root, name.lstrip("/"))
    else:
        destination = os.path.join(os.path.dirname(path), name)
    destination = os.path.normpath(destination)
    if not os.path.exists(destination):
        return "no such file"
    if fragment and destination.endswith(".md") and fragment not in anchors(destination):
        return "no heading with that anchor"
    return None


def markdown_files(root):
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(d for d in folders if not SKIPPED_FOLDER.match(d))
        for f in sorted(files):
            if f.endswith(".md"):
                yield os.path.join(folder, f)


# The self-test's tree: each file's text, and the links that are broken
# in it, by line.
SELF_TEST_FILES = {
    "a.md": """# Top
## A heading
## The `-n` option, again!
## Same
## Same
Set-up
======
[ok](b.md) [gone](missing.md) [ok](#a-heading) [ok](#the--n-option-again)
[ok](#same) [ok](#same-1) [gone](#same-2) [ok](#set-up) [ok](sub/)
[ok](https://example.org/x.md#y) [ok](mailto:a@example.org) `[code](missing.md)`
[ok](b.md#b-heading) [gone](b.md#no-such) [ok](/sub/c.md "title") [ok](b.md#anchored)
[reference]: missing.md
```
[fenced](missing.md)
```
A span `over
[two](missing.md) lines` and [after it](nowhere.md).
""",
    "b.md": """## B heading
<a name="anchored"></a>
[up](a.md#top)
""",
    "sub/c.md": """[up](../a.md#set-up) [gone](../a.md#setup) [ok](../b.md)
""",
}
SELF_TEST_BROKEN = [
    "a.md:8: missing.md: no such file",
    "a.md:9: #same-2: no heading with that anchor",
    "a.md:11: b.md#no-such: no heading with that anchor",
    "a.md:12: missing.md: no such file",
    "a.md:17: nowhere.md: no such file",
    "sub/c.md:1: ../a.md#setup: no heading with that anchor",
]


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for name, text in SELF_TEST_FILES.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        found = check(root)
    if found != SELF_TEST_BROKEN:
        print("expected:\n  " + "\n  ".join(SELF_TEST_BROKEN))
        print("found:\n  " + "\n  ".join(found))
        return 1
    print("the checker finds the %d broken links of its own tree" % len(found))
    return 0


def check(root):
    """The broken links under root, one line each."""
    found = []
    for path in markdown_files(root):
        for number, target in links(path):
            reason = broken(root, path, target)
            if reason:
                where = "%s:%d" % (os.path.relpath(path, root), number)
                found.append("%s: %s: %s" % (where, target, reason))
    return found


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    files = sum(1 for _ in markdown_files(root))
    if files == 0:
        print("no Markdown files under %s" % root)
        return 1
    found = check(root)
    for line in found:
        print(line)
    print("%d broken links in %d Markdown files" % (len(found), files))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
