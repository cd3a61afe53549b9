#!/usr/bin/env python3
"""The ids (Class.test_name) of the tests a unittest file defines, one a
line, so that CTest runs each as an entry of its own.

    unittest_ids.py FILE
"""
import importlib
import os
import sys
import unittest


def tests_of(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from tests_of(item)
        else:
            yield item


def main():
    path = os.path.abspath(sys.argv[1])
    # The files import each other and the harnesses by name, as when run.
    sys.path[:0] = [os.path.dirname(path), os.path.join(os.path.dirname(path), "support")]
    name = os.path.splitext(os.path.basename(path))[0]
    module = importlib.import_module(name)
    for test in tests_of(unittest.TestLoader().loadTestsFromModule(module)):
        # Not the classes a file takes from another.
        if type(test).__module__ == name:
            print("%s.%s" % (type(test).__name__, test._testMethodName))


if __name__ == "__main__":
    main()
