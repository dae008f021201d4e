"""A small tree with the check under test copied in, for the checks' own tests.

Each check finds the tree it checks from its own place (the folder above scripts/), so a copy
in a temporary tree checks that tree alone.
"""

import shutil
import subprocess
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def run_check(script, files, edit_script=None):
    """Runs scripts/<script> in a tree holding `files` (path -> text); answers (exit code, stderr lines).

    `edit_script` (old, new) changes the copied script first, as a row that plants a fault in the
    check's own settings needs."""
    with tempfile.TemporaryDirectory(prefix="vellumir-check-") as tree:
        tree = Path(tree)
        (tree / "scripts").mkdir()
        copy = tree / "scripts" / script
        shutil.copy2(REPO / "scripts" / script, copy)
        if edit_script:
            old, new = edit_script
            text = copy.read_text()
            if old not in text:
                raise AssertionError(f"scripts/{script} no longer holds {old!r}")
            copy.write_text(text.replace(old, new))
        for path, text in files.items():
            (tree / path).parent.mkdir(parents=True, exist_ok=True)
            (tree / path).write_text(text)
        done = subprocess.run([str(copy)], cwd=tree, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stderr.splitlines()


class CheckTable:
    """Runs a check over a table of rows: (name, files, expected problems, optional script edit).

    A row that expects no problem must pass; any other must fail with exactly its own lines
    (besides the lines every failure ends with, which `summary` recognises). Mixed into a
    unittest.TestCase by each check's test."""

    script = ""
    rows = ()

    def summary(self, line):
        return False

    def test_rows(self):
        for row in self.rows:
            name, files, expected, *edit = row
            with self.subTest(name):
                code, stderr = run_check(self.script, files, *edit)
                problems = [line for line in stderr if not self.summary(line)]
                self.assertEqual(problems, list(expected), "\n".join(stderr))
                self.assertEqual(code, 1 if expected else 0, "\n".join(stderr))

    def test_this_repository_passes(self):
        done = subprocess.run([str(REPO / "scripts" / self.script)], cwd=REPO, capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
