#!/usr/bin/env python3
"""The layers of the code: every #include "..." under src/ and kernels/ goes
only where its wing may reach, and no file includes its way back to itself.

    layering_check.py [ROOT]      checks the tree at ROOT (default: this checkout)
    layering_check.py --self-test checks that the check catches what it must
"""
import os
import re
import sys
import tempfile
import unittest

# Which wings each wing may include besides its own files. docs/architecture.md
# quotes this table; the CMake libraries link along the same lines.
ALLOWED = {
    "common": set(),
    "chain": set(),
    "kernels": {"chain"},
    "monitor": {"common"},
    "work": {"common", "chain", "kernels"},
    "node": {"common", "chain", "work", "monitor"},
    "pool": {"common", "chain", "work", "monitor"},
    "session": {"common", "chain", "work", "monitor", "kernels"},
    "shell": {"common", "chain", "kernels", "monitor", "work", "node", "pool", "session"},
}
# Made by the build, not kept in the tree.
GENERATED = {"git_commit.h"}
SOURCE = re.compile(r"\.(h|cpp|cu|cuh)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root):
    """Every source file of the program, as paths from src/ ('chain/util.h')
    or from the top for the engine ('kernels/whirlpool_cuda.h')."""
    found = []
    for top, prefix in (("src", ""), ("kernels", "kernels/")):
        base = os.path.join(root, top)
        for folder, _, names in os.walk(base):
            for name in names:
                if SOURCE.search(name):
                    rel = os.path.relpath(os.path.join(folder, name), base).replace(os.sep, "/")
                    found.append((prefix + rel, os.path.join(folder, name)))
    return sorted(found)


def wing(path):
    return path.split("/")[0] if "/" in path else None


def room(path):
    """A file and its header are one room."""
    return os.path.splitext(path)[0]


def check(root):
    """The faults of the tree at root, one line each; none when it is sound."""
    files = dict(sources(root))
    faults = []
    edges = {}
    for path, full in files.items():
        w = wing(path)
        if w not in ALLOWED:
            faults.append("%s: not in a wing (%s)" % (path, ", ".join(sorted(ALLOWED))))
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            if target in GENERATED:
                continue
            if target not in files:
                faults.append('%s: #include "%s" names no file of src/ or kernels/ '
                              '(includes are written from src/)' % (path, target))
                continue
            to = wing(target)
            if to != w and to not in ALLOWED[w]:
                faults.append('%s: #include "%s": %s may not include %s' % (path, target, w, to))
            if room(target) != room(path):
                edges.setdefault(room(path), set()).add(room(target))
    faults += ["circle of includes: " + " -> ".join(c) for c in circles(edges)]
    return faults


def circles(edges):
    """One circle through each set of rooms that reach each other."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


class CheckCatchesFaults(unittest.TestCase):
    """A tree written for each case: the check must tell each fault."""

    def tree(self, files):
        root = tempfile.mkdtemp()
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    SOUND = {
        "src/chain/util.h": "",
        "src/chain/util.cpp": '#include "chain/util.h"\n',
        "src/session/session.h": '#include "chain/util.h"\n#include "kernels/engine.h"\n',
        "src/session/session.cpp": '#include "session/session.h"\n',
        "src/shell/main.cpp": '#include "session/session.h"\n#include "git_commit.h"\n',
        "kernels/engine.h": '#include "chain/util.h"\n',
    }

    def test_a_sound_tree_passes(self):
        self.assertEqual(check(self.tree(self.SOUND)), [])

    def test_each_fault_is_told(self):
        cases = [
            ("a wing reaches up", {"src/chain/util.cpp": '#include "session/session.h"\n'},
             "chain may not include session"),
            ("a wing includes the shell", {"src/session/session.cpp": '#include "shell/main.h"\n',
                                            "src/shell/main.h": ""},
             "session may not include shell"),
            ("a node file reaches into the pool", {"src/node/a.cpp": '#include "pool/b.h"\n',
                                                   "src/pool/b.h": ""},
             "node may not include pool"),
            ("an include not from src/", {"src/session/session.cpp": '#include "util.h"\n'},
             'names no file'),
            ("a file outside the wings", {"src/loose.cpp": ""}, "not in a wing"),
            ("two rooms include each other", {"src/session/a.h": '#include "session/b.h"\n',
                                              "src/session/b.h": "",
                                              "src/session/b.cpp": '#include "session/a.h"\n'},
             "circle of includes: session/a -> session/b -> session/a"),
            ("a loop of three", {"src/work/a.h": '#include "work/b.h"\n', "src/work/b.h": '#include "work/c.h"\n',
                                 "src/work/c.h": "", "src/work/c.cpp": '#include "work/a.h"\n'},
             "circle of includes: work/a -> work/b -> work/c -> work/a"),
        ]
        for why, extra, expected in cases:
            with self.subTest(why):
                files = dict(self.SOUND)
                files.update(extra)
                faults = check(self.tree(files))
                self.assertTrue(any(expected in f for f in faults), "%s: %s" % (why, faults))


def main():
    if sys.argv[1:] == ["--self-test"]:
        sys.argv[1:] = ["-v"]
        unittest.main()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for f in faults:
        print(f)
    print("%d files of %d wings checked: %s" % (len(sources(root)), len(ALLOWED),
                                               "%d faults" % len(faults) if faults else "the layers hold"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
