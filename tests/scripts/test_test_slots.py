#!/usr/bin/env python3
"""Every test ctest runs takes its slots of the machine: one without them would run beside the
others uncounted, and scripts/test lets ctest start two tests per processor.

   test_test_slots.py BUILD_DIR

reads the tests of BUILD_DIR as ctest lists them; the command's whole runs (label host) take one
processor slot (half a processor) and two memory slots (GiB), every other test two processor
slots (a processor) and no memory slots."""

import json
import subprocess
import sys
import unittest

BUILD_DIR = None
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

    def test_every_test_of_the_build_takes_its_slots(self):
        if BUILD_DIR is None:
            self.skipTest("no build directory given")
        done = subprocess.run(["ctest", "--show-only=json-v1", "--test-dir", BUILD_DIR], capture_output=True,
                              text=True, timeout=120, check=True)
        listing = json.loads(done.stdout)
        self.assertGreater(len(listing["tests"]), 1000)
        self.assertEqual(wrong_slots(listing), [])


if __name__ == "__main__":
    if len(sys.argv) == 2:
        BUILD_DIR = sys.argv[1]
        del sys.argv[1:]
    unittest.main()
