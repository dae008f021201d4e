#!/usr/bin/env python3
"""tests/e2e/compare_event_order against a stand-in for a test program: a script that prints
test verdicts as the test programs do and writes each run's events where VELLUMIR_E2E_EVENTS
says, as the run alone or a copy was told to. A copy that differs from the run alone only by what
any two runs differ in (ports, temporary folders) passes; an event moved to another instant, the
events of one instant in another order, an event missing, a verdict changed or a run's events not
written fails."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "compare_event_order"

# The stand-in: reads what to do from the JSON file beside it, by the name of the folder it
# writes to ("alone", "copy0", ...); a folder the plan does not name does what "alone" does.
FAKE = """#!{python}
import json, os, sys
from pathlib import Path
plan = json.loads(Path(__file__).with_name("plan.json").read_text())
folder = Path(os.environ["VELLUMIR_E2E_EVENTS"])
part = plan.get(folder.name, plan["alone"])
for test, verdict in part["outcomes"].items():
    print("[ RUN      ] " + test)
    if test in part.get("failures", {{}}):
        print(part["failures"][test])
    if verdict == "CRASH":
        print("AddressSanitizer: heap-use-after-free on address 0x602000000010")
        sys.exit(1)
    print("[ %8s ] %s (12 ms)" % (verdict, test))
if part["events"]:
    folder.mkdir(parents=True, exist_ok=True)
for run, events in part["events"].items():
    (folder / run).write_text("".join("%.6f\\t%s\\t%s\\n" % (at, level, message) for at, level, message in events))
sys.exit(0 if all(v == "OK" for v in part["outcomes"].values()) else 1)
"""

OUTCOMES = {"Member.OneRun": "OK", "Member.TwoRuns": "OK"}
RUN = [
    (0.0, "INFO", "Signed in to https://127.0.0.1:40101/portal"),
    (1.5, "INFO", "Downloading Water Mains"),
    (1.5, "INFO", "Downloading Hydrant Flushing"),
    (2.25, "WARNING", "Hydrant Flushing saved to /tmp/vellumir-e2e-a1b2/backups"),
    (30.0, "INFO", "Run complete"),
]
EVENTS = {"Member.OneRun.0.events": RUN, "Member.TwoRuns.0.events": RUN[:2], "Member.TwoRuns.1.events": RUN[2:]}


def alone():
    return {"outcomes": dict(OUTCOMES), "events": {run: list(events) for run, events in EVENTS.items()}}


# A failed assertion as GoogleTest prints it, and the line its next test begins with.
FAILURE = ("tests/e2e/test_member_federation.cpp:183: Failure\nExpected equality of these values:\n  results[id]\n"
           "    Which is: \"GPKG Only (FGDB export timed out)\"\n  \"Success\"\nGoogle Test trace:\n"
           "tests/e2e/test_member_federation.cpp:178: 5e1d00000000000000000000000000ec")


def copy_with(run, events=None, outcomes=None, failures=None):
    """A copy that does what the run alone does but for `run`'s events (None: not written), its
    verdicts or the assertions it prints."""
    part = alone()
    if outcomes is not None:
        part["outcomes"] = outcomes
    if failures is not None:
        part["failures"] = failures
    if events is None:
        del part["events"][run]
    else:
        part["events"][run] = events
    return part


def moved(index, at):
    events = list(RUN)
    events[index] = (at,) + tuple(events[index][1:])
    return events


FAILED_ONE_RUN = {"Member.OneRun": "FAILED", "Member.TwoRuns": "OK"}

ROWS = (
    # name, plan of the copies (by folder), exit status, lines the output must hold, and
    # {kept file: a text it must hold}: the outputs of the copies that differ, beside the run
    # alone's (no other copy's output is kept)
    ("every copy logs what the run alone logs", {}, 0, ["the same outcomes and event order"], {}),
    ("other ports and folders",
     {"copy1": copy_with("Member.OneRun.0.events", [
         (0.0, "INFO", "Signed in to https://127.0.0.1:51999/portal"),
         RUN[1], RUN[2],
         (2.25, "WARNING", "Hydrant Flushing saved to /tmp/vellumir-e2e-zz99/backups"),
         RUN[4]])},
     0, ["the same outcomes and event order"], {}),
    ("one instant's events in another order",
     {"copy1": copy_with("Member.OneRun.0.events", [RUN[0], RUN[2], RUN[1], RUN[3], RUN[4]])},
     1, ["Member.OneRun.0.events: copy 1 differs from the run alone", "copy 1: its output is kept in "],
     {"copy1.out": "[       OK ] Member.OneRun", "alone.out": "[       OK ] Member.OneRun"}),
    ("an event at another instant in one copy",
     {"copy1": copy_with("Member.OneRun.0.events", moved(2, 1.55))},
     1, ["Member.OneRun.0.events: copy 1 differs from the run alone"], {"copy1.out": "Member.TwoRuns"}),
    ("the events of two instants swapped",
     {"copy0": copy_with("Member.TwoRuns.1.events", [RUN[2], (2.25, "INFO", "Run complete"),
                                                     (30.0, "WARNING", RUN[3][2])])},
     1, ["Member.TwoRuns.1.events: copy 0 differs from the run alone"], {"copy0.out": "Member.TwoRuns"}),
    ("an event missing in one copy",
     {"copy0": copy_with("Member.OneRun.0.events", RUN[:1] + RUN[2:])},
     1, ["Member.OneRun.0.events: copy 0 differs from the run alone"], {"copy0.out": "Member.OneRun"}),
    ("a test failing in one copy: its first failed assertion, its output kept",
     {"copy1": copy_with("Member.OneRun.0.events", RUN, FAILED_ONE_RUN, {"Member.OneRun": FAILURE})},
     1, ["copy 1: outcomes differ", "copy 1: first failed assertion:\n" + FAILURE + "\n", "copy 1: its output is kept in "],
     {"copy1.out": FAILURE}),
    ("the run alone failing where the copies pass",
     {"alone": dict(alone(), outcomes=FAILED_ONE_RUN, failures={"Member.OneRun": FAILURE}), "copy0": alone(),
      "copy1": alone()},
     1, ["copy 0: outcomes differ", "the run alone: first failed assertion:\n" + FAILURE + "\n"],
     {"alone.out": FAILURE, "copy0.out": "[       OK ] Member.OneRun", "copy1.out": "[       OK ] Member.OneRun"}),
    ("a copy that ends before its last test",
     {"copy1": copy_with("Member.TwoRuns.1.events", None, {"Member.OneRun": "OK", "Member.TwoRuns": "CRASH"})},
     1, ["copy 1: first failed assertion:\n(no failed assertion; the output ends:)", "heap-use-after-free"],
     {"copy1.out": "heap-use-after-free"}),
    ("a run whose events one copy did not write",
     {"copy1": copy_with("Member.TwoRuns.1.events")},
     1, ["copy 1: no events for Member.TwoRuns.1.events"], {"copy1.out": "Member.TwoRuns"}),
    ("no run writes events", {"alone": {"outcomes": dict(OUTCOMES), "events": {}}}, 1, ["no events written"], {}),
)


class CompareEventOrder(unittest.TestCase):
    def test_rows(self):
        cpu = str(sorted(os.sched_getaffinity(0))[0])
        for name, plan, status, lines, kept in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="vellumir-order-test-") as scratch:
                fake = Path(scratch) / "test_fake"
                fake.write_text(FAKE.format(python=sys.executable))
                fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
                (Path(scratch) / "plan.json").write_text(json.dumps(dict({"alone": alone()}, **plan)))
                folder = Path(scratch) / "kept"
                done = subprocess.run([sys.executable, str(SCRIPT), str(fake), "--copies", "2", "--cpus", cpu,
                                       "--keep", str(folder)], capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                for line in lines:
                    self.assertIn(line, done.stdout)
                found = sorted(p.name for p in folder.glob("*.out")) if folder.exists() else []
                self.assertEqual(found, sorted(set(kept) | {"alone.out"}) if kept else [], done.stdout)
                for file, text in kept.items():
                    self.assertIn(text, (folder / file).read_text())


if __name__ == "__main__":
    unittest.main()
