#!/usr/bin/env python3
"""bench/command_pair.sh with stub commands: each run of each build has a settings folder of its own."""

import os
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

# Notes where each backup would read and write its settings, then ends as a run with no log does.
STUB_COMMAND = """#!/bin/sh
printf '%s|%s|%s\\n' "$(basename "$(dirname "$(dirname "$0")")")" "$HOME" "${XDG_CONFIG_HOME-}" >>"$PAIR_RECORD"
"""
# Answers an address at once and then serves nothing until the script stops it.
STUB_PORTAL = """#!/bin/sh
echo https://127.0.0.1:9
exec sleep 600
"""


def plant(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


class CommandPairHomes(unittest.TestCase):
    def test_each_run_has_a_home_of_its_own(self):
        with tempfile.TemporaryDirectory(prefix="vellumir-pair-") as tmp:
            tmp = Path(tmp)
            for build in ("old", "new"):
                plant(tmp / build / "bin" / "vellumir", STUB_COMMAND)
            plant(tmp / "new" / "bin" / "vellumir-sample-portal", STUB_PORTAL)
            (tmp / "new" / "testca").mkdir()
            (tmp / "new" / "testca" / "ca.pem").write_text("")
            record = tmp / "record"
            caller_home = tmp / "caller"
            caller_home.mkdir()
            core = str(min(os.sched_getaffinity(0)))
            env = dict(os.environ, HOME=str(caller_home), XDG_CONFIG_HOME=str(caller_home / ".config"),
                       PAIR_RECORD=str(record), WORK=str(tmp / "work"), CORES_A=core, CORES_B=core,
                       CORES_PORTAL=core)
            done = subprocess.run([str(REPO / "bench" / "command_pair.sh"), str(tmp / "old" / "bin"),
                                   str(tmp / "new" / "bin"), "1"],
                                  env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)

            runs = [line.split("|") for line in record.read_text().splitlines()]
            self.assertEqual(sorted(build for build, _, _ in runs), ["new", "new", "old", "old"], runs)
            homes = [home for _, home, _ in runs]
            settings = [config for _, _, config in runs]
            self.assertEqual(len(set(homes)), 4, f"two runs shared a home: {homes}")
            self.assertEqual(len(set(settings)), 4, f"two runs shared a settings folder: {settings}")
            for home, config in zip(homes, settings):
                self.assertTrue(home.startswith(str(tmp / "work")), home)
                self.assertTrue(config.startswith(home), f"{config} is not under {home}")


if __name__ == "__main__":
    unittest.main()
