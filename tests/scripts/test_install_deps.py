#!/usr/bin/env python3
"""scripts/install-deps and the demo with the package tools replaced: the demo installs what the
build and the demo need, never the tests' servers nor the storage emulators (npm); --tests, as
scripts/test passes it, installs those too."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TESTS_ONLY = {"python3-aiosmtpd", "dbus", "gnome-keyring", "libsecret-tools", "nodejs", "npm"}
# The tools the scripts call that stay real; everything else on PATH is a stub.
REAL = ("bash", "env", "grep", "cmp", "cp", "dirname", "id", "mkdir", "mktemp", "head", "ls", "seq", "sleep", "cat",
        "kill", "rm")


def stub(path, body):
    path.write_text("#!/usr/bin/env bash\n" + body + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def tool_dir(tree):
    """A PATH folder with the real tools above and a log of every stub's call."""
    bin_dir = tree / "bin"
    bin_dir.mkdir()
    for name in REAL:
        found = shutil.which(name)
        if found:
            (bin_dir / name).symlink_to(found)
    log = tree / "calls.log"
    # Nothing is installed yet; apt-get and npm note their calls (npm ci makes its folder).
    stub(bin_dir / "dpkg-query", "exit 1")
    stub(bin_dir / "apt-get", f'echo "apt-get $*" >> "{log}"')
    stub(bin_dir / "npm", f'echo "npm $*" >> "{log}"\n[ "$1 $2" = "ci --prefix" ] && mkdir -p "$3/node_modules"')
    stub(bin_dir / "sudo", 'exec "$@"')
    return bin_dir, log


def install_deps(*args):
    """Runs a copy of scripts/install-deps with no Node installed; answers (status, calls)."""
    with tempfile.TemporaryDirectory(prefix="vellumir-install-deps-") as tree:
        tree = Path(tree)
        (tree / "scripts").mkdir()
        shutil.copy2(REPO / "scripts" / "install-deps", tree / "scripts" / "install-deps")
        (tree / "tests" / "emulators").mkdir(parents=True)
        (tree / "tests" / "emulators" / "package-lock.json").write_text("{}\n")
        bin_dir, log = tool_dir(tree)
        done = subprocess.run([str(tree / "scripts" / "install-deps"), *args], env={"PATH": str(bin_dir)},
                              capture_output=True, text=True, timeout=60)
        calls = log.read_text().splitlines() if log.exists() else []
        return done.returncode, [c.replace(str(tree), "<tree>") for c in calls], done.stderr


def installed(calls):
    """The packages of the apt-get install call."""
    lines = [c for c in calls if c.startswith("apt-get install ")]
    return set(lines[0].split()[5:]) if len(lines) == 1 else None


class InstallDeps(unittest.TestCase):
    def test_the_demo_set_leaves_out_the_tests_servers_and_the_emulators(self):
        status, calls, stderr = install_deps()
        self.assertEqual(status, 0, stderr)
        packages = installed(calls)
        self.assertIsNotNone(packages, calls)
        self.assertTrue({"g++", "cmake", "gdal-bin", "libgtest-dev", "openssl", "unzip"} <= packages, packages)
        self.assertEqual(packages & TESTS_ONLY, set())
        self.assertFalse([c for c in calls if c.startswith("npm ")], calls)

    def test_the_tests_set_adds_them_and_installs_the_emulators_as_the_lock_pins_them(self):
        status, calls, stderr = install_deps("--tests")
        self.assertEqual(status, 0, stderr)
        packages = installed(calls)
        self.assertIsNotNone(packages, calls)
        self.assertTrue(TESTS_ONLY | {"g++", "gdal-bin"} <= packages, packages)
        self.assertEqual([c for c in calls if c.startswith("npm ")],
                         ["npm ci --prefix <tree>/scripts/../tests/emulators --ignore-scripts --no-audit --no-fund "
                          "--loglevel=error"])

    def test_another_argument_is_a_usage_error(self):
        status, calls, stderr = install_deps("--test")
        self.assertEqual((status, calls), (64, []))
        self.assertIn("usage: scripts/install-deps [--tests]", stderr)


class Demo(unittest.TestCase):
    def test_the_demo_installs_the_demo_set_and_runs_its_backup(self):
        with tempfile.TemporaryDirectory(prefix="vellumir-demo-") as tree:
            tree = Path(tree)
            (tree / "scripts").mkdir()
            shutil.copy2(REPO / "scripts" / "demo", tree / "scripts" / "demo")
            bin_dir, log = tool_dir(tree)
            stub(tree / "scripts" / "install-deps", f'echo "install-deps $*" >> "{log}"')
            stub(bin_dir / "cmake", f'echo "cmake $*" >> "{log}"')
            release = tree / "build" / "release" / "bin"
            release.mkdir(parents=True)
            stub(release / "vellumir-sample-portal", "echo https://127.0.0.1:9/portal\nexec sleep 60")
            stub(release / "vellumir", f'echo "vellumir $*" >> "{log}"')
            done = subprocess.run([str(tree / "scripts" / "demo")], env={"PATH": str(bin_dir)}, cwd=tree,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            calls = log.read_text().splitlines()
            self.assertEqual(calls[0], "install-deps ")
            self.assertTrue(any(c.startswith("vellumir backup --config examples/sample-portal.json --set "
                                             "portal_url=https://127.0.0.1:9/portal") for c in calls), calls)


if __name__ == "__main__":
    unittest.main()
