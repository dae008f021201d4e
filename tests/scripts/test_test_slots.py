#!/usr/bin/env python3
"""Every test ctest runs takes its slots of the machine: one without them would run beside the
others uncounted, and scripts/test lets ctest start two tests per processor.

   test_test_slots.py BUILD_DIR WHOLE_RUN_SLOTS

reads the tests of BUILD_DIR as ctest lists them; the command's whole runs (label host) take
WHOLE_RUN_SLOTS, every other test two (a processor)."""

import json
import subprocess
import sys
import unittest

BUILD_DIR, WHOLE_RUN_SLOTS = None, None


def slots_of(test):
    """The slots a test of ctest's JSON listing takes, or None when it takes none."""
    for prop in test.get("properties", []):
        if prop["name"] == "RESOURCE_GROUPS":
            return sum(req["slots"] for group in prop["value"] for req in group["requirements"]
                       if req[".type"] == "cpu")
    return None


def labels_of(test):
    return next((prop["value"] for prop in test.get("properties", []) if prop["name"] == "LABELS"), [])


def wrong_slots(listing, whole_run_slots):
    """The tests of `listing` that take other slots than theirs, as "name: slots"."""
    wrong = []
    for test in listing["tests"]:
        expected = whole_run_slots if "host" in labels_of(test) else 2
        if slots_of(test) != expected:
            wrong.append(f"{test['name']}: {slots_of(test)}")
    return wrong


def listed(*tests):
    return {"tests": [{"name": name, "properties": props} for name, props in tests]}


def cpu(slots, labels=()):
    props = [{"name": "RESOURCE_GROUPS", "value": [{"requirements": [{".type": "cpu", "slots": slots}]}]}]
    return props + ([{"name": "LABELS", "value": list(labels)}] if labels else [])


class Slots(unittest.TestCase):
    def test_a_test_without_its_slots_is_named(self):
        cases = (
            ("every test with its own", listed(("a", cpu(2)), ("run", cpu(1, ["host"]))), 1, []),
            ("a test without slots", listed(("a", cpu(2)), ("b", [])), 1, ["b: None"]),
            ("a whole run taking a processor", listed(("run", cpu(2, ["host"]))), 1, ["run: 2"]),
            ("a test taking a whole run's share", listed(("a", cpu(1, ["retry"]))), 1, ["a: 1"]),
            # Set twice, a property's groups add up: the whole run would take six slots.
            ("a whole run whose slots were set twice",
             listed(("run", [{"name": "RESOURCE_GROUPS", "value": cpu(2)[0]["value"] + cpu(4)[0]["value"]},
                             {"name": "LABELS", "value": ["host"]}])), 4, ["run: 6"]),
        )
        for name, listing, whole, expected in cases:
            with self.subTest(name):
                self.assertEqual(wrong_slots(listing, whole), expected)

    def test_every_test_of_the_build_takes_its_slots(self):
        if BUILD_DIR is None:
            self.skipTest("no build directory given")
        done = subprocess.run(["ctest", "--show-only=json-v1", "--test-dir", BUILD_DIR], capture_output=True,
                              text=True, timeout=120, check=True)
        listing = json.loads(done.stdout)
        self.assertGreater(len(listing["tests"]), 1000)
        self.assertEqual(wrong_slots(listing, WHOLE_RUN_SLOTS), [])


if __name__ == "__main__":
    if len(sys.argv) == 3:
        BUILD_DIR, WHOLE_RUN_SLOTS = sys.argv[1], int(sys.argv[2])
        del sys.argv[1:]
    unittest.main()
