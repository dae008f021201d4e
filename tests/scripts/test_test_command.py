#!/usr/bin/env python3
"""scripts/test with its build and test commands replaced: it ends with the time of each phase it
reached, and its exit status is the first failure's, whichever phase failed."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
CHECKS = ("check-rooms", "check-includes", "check-unity", "install-deps", "check-docs")
PHASES = r"set-up \d+m\d\ds, "
TAIL = r" on 2 processor\(s\); CI allows 45 minutes on 2 processors, 15 on 8"


def stub(path, body):
    path.write_text("#!/usr/bin/env bash\n" + body + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def run_test_command(fail=None, status=7):
    """Runs a copy of scripts/test whose checks, cmake, nproc and test runner are stubs; `fail`
    names the one that exits with `status`. Answers (exit code, output lines, calls logged)."""
    with tempfile.TemporaryDirectory(prefix="vellumir-test-command-") as tree:
        tree = Path(tree)
        (tree / "scripts").mkdir()
        (tree / "bin").mkdir()
        shutil.copy2(REPO / "scripts" / "test", tree / "scripts" / "test")
        log = tree / "calls.log"

        def body(name):
            return f'echo "{name} $*" >> "{log}"\n' + (f"exit {status}" if name == fail else "exit 0")

        for check in CHECKS:
            stub(tree / "scripts" / check, body(check))
        stub(tree / "bin" / "nproc", "echo 2")
        # `cmake --preset` configures and `cmake --build` builds: either may be the failing one.
        stub(tree / "bin" / "cmake", f'echo "cmake $*" >> "{log}"\n'
             + (f'[ "$1" = "{ {"configure": "--preset", "build": "--build"}.get(fail, "none") }" ] && exit {status}\n')
             + "exit 0")
        stub(tree / "bin" / "dbus-run-session", body("tests"))
        env = dict(os.environ, PATH=f"{tree / 'bin'}:{os.environ['PATH']}")
        done = subprocess.run([str(tree / "scripts" / "test"), "--label", "x"], cwd=tree, env=env,
                              capture_output=True, text=True, timeout=60)
        calls = log.read_text().splitlines() if log.exists() else []
        return done.returncode, done.stdout.splitlines(), calls


class TestCommand(unittest.TestCase):
    def test_every_phase_is_timed_and_each_failure_keeps_its_status(self):
        cases = (
            # (failing step, the line's phases, the last call made)
            (None, PHASES + r"build \d+m\d\ds, tests \d+m\d\ds, in all \d+m\d\ds", "tests"),
            ("tests", PHASES + r"build \d+m\d\ds, tests \d+m\d\ds, in all \d+m\d\ds", "tests"),
            ("build", PHASES + r"build \d+m\d\ds \(stopped there\), in all \d+m\d\ds", "cmake --build"),
            ("configure", PHASES + r"build \d+m\d\ds \(stopped there\), in all \d+m\d\ds", "cmake --preset"),
            ("check-unity", r"in all \d+m\d\ds", "check-unity"),
        )
        for fail, phases, last in cases:
            with self.subTest(fail or "nothing fails"):
                code, out, calls = run_test_command(fail)
                self.assertEqual(code, 7 if fail else 0, out)
                self.assertTrue(out, "no output")
                self.assertRegex(out[-1], "^scripts/test: " + phases + TAIL + "$")
                self.assertTrue(calls and calls[-1].startswith(last), calls)

    def test_the_build_uses_every_processor_and_the_tests_every_slot_with_the_callers_arguments(self):
        code, out, calls = run_test_command()
        self.assertEqual(code, 0, out)
        tests = [c for c in calls if c.startswith("tests ")]
        self.assertEqual(len(tests), 1, calls)
        self.assertTrue(re.search(r" -- ctest --preset dev -j 4 --label x$", tests[0]), tests[0])
        self.assertIn("cmake --build --preset dev -j 2", calls)
        # The tests' own packages and the storage emulators too, not only the demo's.
        self.assertIn("install-deps --tests", calls)


if __name__ == "__main__":
    unittest.main()
