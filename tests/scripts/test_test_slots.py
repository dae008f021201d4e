#!/usr/bin/env python3
"""Every test ctest runs takes its slots of the machine: one without them would run beside the
others uncounted, and scripts/test lets ctest start two tests per processor. And every test
carries a label, which `ctest -L` picks it by: one without it is left out of every labelled run
(a thread-heavy suite's run under ThreadSanitizer, say) without a word.

   test_test_slots.py BUILD_DIR

reads the tests of BUILD_DIR as ctest lists them; the command's whole runs (label host) take one
processor slot (half a processor) and two memory slots (GiB), every other test two processor
slots (a processor) and no memory slots."""

import json
import subprocess
import sys
import unittest

BUILD_DIR = None
BUILD_LISTING = None  # ctest's listing of BUILD_DIR, read once
WHOLE_RUN = {"cpu": 1, "memory": 2}
OTHER = {"cpu": 2}


def slots_of(test):
    """The slots a test of ctest's JSON listing takes, by resource type, or None when it takes none."""
    for prop in test.get("properties", []):
        if prop["name"] == "RESOURCE_GROUPS":
            taken = {}
            for group in prop["value"]:
                for req in group["requirements"]:
                    taken[req[".type"]] = taken.get(req[".type"], 0) + req["slots"]
            return taken
    return None


def labels_of(test):
    return next((prop["value"] for prop in test.get("properties", []) if prop["name"] == "LABELS"), [])


def wrong_slots(listing):
    """The tests of `listing` that take other slots than theirs, as "name: slots"."""
    wrong = []
    for test in listing["tests"]:
        expected = WHOLE_RUN if "host" in labels_of(test) else OTHER
        if slots_of(test) != expected:
            wrong.append(f"{test['name']}: {slots_of(test)}")
    return wrong


def unlabelled(listing):
    """The names of the tests of `listing` that carry no label."""
    return [test["name"] for test in listing["tests"] if not labels_of(test)]


def listed(*tests):
    return {"tests": [{"name": name, "properties": props} for name, props in tests]}


def takes(slots, labels=()):
    """A test's properties: one resource group taking `slots` ({type: count}), and its labels."""
    group = {"requirements": [{".type": kind, "slots": count} for kind, count in slots.items()]}
    props = [{"name": "RESOURCE_GROUPS", "value": [group]}]
    return props + ([{"name": "LABELS", "value": list(labels)}] if labels else [])


class Slots(unittest.TestCase):
    def test_a_test_without_its_slots_is_named(self):
        run, test = {"cpu": 1, "memory": 2}, {"cpu": 2}
        cases = (
            ("every test with its own", listed(("a", takes(test)), ("run", takes(run, ["host"]))), []),
            ("a test without slots", listed(("a", takes(test)), ("b", [])), ["b: None"]),
            ("a whole run taking a processor", listed(("run", takes({"cpu": 2}, ["host"]))), ["run: {'cpu': 2}"]),
            ("a whole run not counting its memory", listed(("run", takes({"cpu": 1}, ["host"]))),
             ["run: {'cpu': 1}"]),
            ("a test taking a whole run's share", listed(("a", takes(run, ["retry"]))),
             ["a: {'cpu': 1, 'memory': 2}"]),
            # Set twice, a property's groups add up: the whole run would take three processor slots.
            ("a whole run whose slots were set twice",
             listed(("run", [{"name": "RESOURCE_GROUPS",
                              "value": takes(run)[0]["value"] + takes({"cpu": 2})[0]["value"]},
                             {"name": "LABELS", "value": ["host"]}])), ["run: {'cpu': 3, 'memory': 2}"]),
        )
        for name, listing, expected in cases:
            with self.subTest(name):
                self.assertEqual(wrong_slots(listing), expected)

    def test_a_test_without_a_label_is_named(self):
        cases = (
            ("every test labelled", listed(("a", takes({"cpu": 2}, ["retry"])), ("b", takes({"cpu": 2}, ["host"]))),
             []),
            ("a test without a label", listed(("a", takes({"cpu": 2}, ["retry"])), ("b", takes({"cpu": 2}))), ["b"]),
            ("a test with an empty label list",
             listed(("a", takes({"cpu": 2}) + [{"name": "LABELS", "value": []}])), ["a"]),
            ("a test with no properties at all", {"tests": [{"name": "a"}]}, ["a"]),
        )
        for name, listing, expected in cases:
            with self.subTest(name):
                self.assertEqual(unlabelled(listing), expected)

    def build_listing(self):
        if BUILD_DIR is None:
            self.skipTest("no build directory given")
        global BUILD_LISTING
        if BUILD_LISTING is None:
            done = subprocess.run(["ctest", "--show-only=json-v1", "--test-dir", BUILD_DIR], capture_output=True,
                                  text=True, timeout=120, check=True)
            BUILD_LISTING = json.loads(done.stdout)
        self.assertGreater(len(BUILD_LISTING["tests"]), 1000)
        return BUILD_LISTING

    def test_every_test_of_the_build_takes_its_slots(self):
        self.assertEqual(wrong_slots(self.build_listing()), [])

    def test_every_test_of_the_build_carries_a_label(self):
        self.assertEqual(unlabelled(self.build_listing()), [])


if __name__ == "__main__":
    if len(sys.argv) == 2:
        BUILD_DIR = sys.argv[1]
        del sys.argv[1:]
    unittest.main()
