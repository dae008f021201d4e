#!/usr/bin/env python3
"""The Debian package of the command, made from the tree this build holds.

   test_package.py BUILD_DIR CPACK

packs BUILD_DIR with its CPack configuration (cmake/Packaging.cmake) into a temporary folder,
as `cpack -G DEB` does from the release preset, and reads the package as an administrator
would: its file list (dpkg-deb -c), the command run from where the package put it, vellumir(1)
as `man -l` renders it, the links of the pages, and the example configuration, unit and timer.
The build's install rules are the release preset's, so the tree the tests already built shows
what the release package holds."""

import importlib.machinery
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
from pathlib import Path

BUILD_DIR = None
CPACK = None
SOURCE_DIR = Path(__file__).resolve().parents[2]
TOOLS = ("dpkg-deb", "man", "ldd")


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=240, **kwargs)


def block(help_text, heading):
    """The lines of `help_text`'s block under the line starting with `heading`, without it."""
    lines = help_text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    body = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        body.append(line)
    return body


def page_examples(page_text):
    """{file name: text} of the page's example files: the ```ini blocks that follow
    "`/etc/systemd/system/<name>`:" lines, and the ```json block after the configuration's line."""
    found = dict(re.findall(r"^`/etc/systemd/system/([^`]+)`:\n\n```ini\n(.*?)^```$", page_text, re.M | re.S))
    found.update(re.findall(r"^`/etc/vellumir/(nightly\.json)`[^\n]*\n\n```json\n(.*?)^```$", page_text, re.M | re.S))
    return found


def link_checker(root):
    """scripts/check-docs's check of one page, with `root` as the tree its messages name."""
    script = SOURCE_DIR / "scripts" / "check-docs"
    loader = importlib.machinery.SourceFileLoader("check_docs", str(script))
    module = types.ModuleType(loader.name)
    module.__file__ = str(script)
    loader.exec_module(module)
    module.ROOT = root
    return module.check


# The pages about the source tree, which the package leaves out.
SOURCE_TREE_PAGES = {"sample-portal.md", "benchmarks.md"}
EXAMPLES = ("nightly.json", "vellumir-backup.service", "vellumir-backup.timer")


def check_planted(docdir, check):
    """The checker's answer for a page planted beside the installed ones that links to a page the
    package leaves out: the check that the installed pages pass must catch that."""
    planted = docdir / "docs" / "planted.md"
    planted.write_text("[the sample portal](sample-portal.md)\n")
    try:
        return check(planted)
    finally:
        planted.unlink()


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in TOOLS if shutil.which(tool) is None]
        if missing:
            raise AssertionError(f"{', '.join(missing)} not installed: scripts/install-deps installs them")
        cls.tmp = tempfile.TemporaryDirectory(prefix="vellumir-package-")
        out = Path(cls.tmp.name)
        # dpkg-shlibdeps reads every relocation of the libraries: on this build's sanitized ones
        # that is three times the rest of the test, and the release package is made with it.
        made = run(CPACK, "--config", str(Path(BUILD_DIR) / "CPackConfig.cmake"), "-G", "DEB", "-B", str(out),
                   "-D", "CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF")
        if made.returncode != 0:
            raise AssertionError(f"cpack failed ({made.returncode}):\n{made.stdout}\n{made.stderr}")
        debs = list(out.glob("*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {[d.name for d in debs]}, not one package")
        cls.deb = debs[0]
        listing = run("dpkg-deb", "-c", str(cls.deb))
        if listing.returncode != 0:
            raise AssertionError(listing.stderr)
        # "-rw-r--r-- root/root 1140 2026-12-19 19:54 ./usr/share/man/man1/vellumir.1.gz"
        cls.files = {line.split(None, 5)[5][1:] for line in listing.stdout.splitlines() if line.startswith("-")}
        cls.root = out / "root"
        unpacked = run("dpkg-deb", "-x", str(cls.deb), str(cls.root))
        if unpacked.returncode != 0:
            raise AssertionError(unpacked.stderr)
        cls.command = cls.root / "usr/bin/vellumir"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def help_of(self, *args):
        shown = run(str(self.command), *args, "--help", env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.assertEqual(shown.returncode, 0, shown.stderr)
        return shown.stdout

    def test_holds_the_command_its_libraries_the_pages_and_nothing_else(self):
        libraries = sorted(p.name for p in (Path(BUILD_DIR) / "lib").glob("libvellumir_*.so"))
        self.assertGreater(len(libraries), 5)
        expected = {"/usr/bin/vellumir", "/usr/share/man/man1/vellumir.1.gz", "/usr/share/doc/vellumir/README.md"}
        expected |= {f"/usr/share/doc/vellumir/examples/{name}" for name in EXAMPLES}
        expected |= {f"/usr/lib/vellumir/{name}" for name in libraries}
        pages = {page.name for page in (SOURCE_DIR / "docs").glob("*.md")}
        self.assertTrue(SOURCE_TREE_PAGES <= pages, pages)
        expected |= {f"/usr/share/doc/vellumir/docs/{name}" for name in pages - SOURCE_TREE_PAGES}
        # Nothing of the tests, the benchmarks or the sample portal, nor the pages about them.
        self.assertEqual(self.files, expected)

    def test_no_installed_page_links_to_a_page_the_package_leaves_out(self):
        docdir = self.root / "usr/share/doc/vellumir"
        check = link_checker(docdir)
        pages = [docdir / "README.md", *sorted((docdir / "docs").glob("*.md"))]
        self.assertGreater(len(pages), 5)
        problems = [problem for page in pages for problem in check(page)]
        self.assertEqual(problems, [])
        # A page that links to one says where it is instead, as the source tree has it.
        output = (docdir / "docs" / "output.md").read_text()
        self.assertIn("(`docs/sample-portal.md` in the source tree)", output)
        self.assertEqual(check_planted(docdir, check), ["docs/planted.md:1: sample-portal.md: no such file"])

    def test_the_command_runs_from_the_package_with_its_own_libraries(self):
        loaded = run("ldd", str(self.command))
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        self.assertNotIn("not found", loaded.stdout)
        ours = [line.split() for line in loaded.stdout.splitlines() if "libvellumir_" in line]
        self.assertGreater(len(ours), 5, loaded.stdout)
        for name, _, path, *_ in ours:
            self.assertEqual(Path(path).resolve(), (self.root / "usr/lib/vellumir" / name).resolve(), name)
        version = run(str(self.command), "--version", env={"PATH": "/usr/bin:/bin"})
        self.assertEqual((version.returncode, version.stdout.split()[0]), (0, "vellumir"), version.stderr)

    def rendered_page(self, width):
        """vellumir(1) as `man -l` renders it at `width` columns, each line without its margins."""
        page = self.root / "usr/share/man/man1/vellumir.1.gz"
        # --warnings: a roff construct groff cannot take is reported, not silently dropped.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MANWIDTH": str(width), "LC_ALL": "C.UTF-8"}
        shown = run("man", "--warnings", "-l", str(page), env=env)
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        return [line.strip() for line in shown.stdout.splitlines()]

    def test_man_renders_the_environment_the_files_and_the_examples(self):
        rendered = self.rendered_page(200)
        at = {section: rendered.index(section) for section in ("DOCUMENTATION", "ENVIRONMENT", "FILES", "EXAMPLES")}
        self.assertEqual(sorted(at, key=at.get), ["DOCUMENTATION", "ENVIRONMENT", "FILES", "EXAMPLES"])
        sections = {}
        for section, start in at.items():
            following = [i for i in at.values() if i > start]
            end = min(following) if following else len(rendered)
            sections[section] = "\n".join(rendered[start + 1:end])
        for section, entries in (
                ("ENVIRONMENT", ["SSL_CERT_FILE", "https_proxy, http_proxy, all_proxy, no_proxy", "STATE_DIRECTORY",
                                 "$XDG_STATE_HOME/vellumir", "~/.local/state/vellumir"]),
                ("FILES", ["/etc/vellumir/nightly.json", "/usr/share/doc/vellumir/examples/nightly.json",
                           "$STATE_DIRECTORY, $XDG_STATE_HOME/vellumir, ~/.local/state/vellumir",
                           "<save_path>/<filename_prefix>_YYYY-MM-DD_HH-MM-SS/", "<save_path>/error_log.txt"]),
                ("EXAMPLES", ["vellumir backup --config /etc/vellumir/nightly.json",
                              "SSL_CERT_FILE=/etc/vellumir/internal-ca.pem vellumir backup --config nightly.json",
                              "sudo systemctl enable --now vellumir-backup.timer"])):
            for entry in entries:
                with self.subTest(section=section, entry=entry):
                    self.assertIn(entry, sections[section])
        # Each file the examples copy is one the package holds.
        for path in re.findall(r"/usr/share/doc/vellumir/examples/[\w.-]+", sections["EXAMPLES"] + sections["FILES"]):
            self.assertIn(path, self.files)

    def test_man_renders_the_page_with_the_helps_exit_statuses_and_pages(self):
        rendered = self.rendered_page(100)
        self.assertEqual(rendered[0].split(), ["VELLUMIR(1)", "User", "Commands", "VELLUMIR(1)"])
        main = self.help_of()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "DOCUMENTATION"):
            self.assertIn(section, rendered)
        # Every line of the help's blocks, as the help prints it and in its order.
        for heading, lines in (("Exit status:", block(main, "Exit status:")),
                               ("Documentation", block(main, "Documentation")),
                               ("backup's options", block(self.help_of("backup"), "Options:"))):
            with self.subTest(heading):
                self.assertGreater(len(lines), 1)
                at = [rendered.index(line.strip()) if line.strip() in rendered else -1 for line in lines]
                self.assertNotIn(-1, at, f"{lines} in\n" + "\n".join(rendered))
                self.assertEqual(at, sorted(at))
        statuses = [line.split()[0] for line in block(main, "Exit status:") if re.match(r"  \d", line)]
        self.assertEqual(statuses, ["0", "1", "2", "3", "4", "64", "129", "130", "143"])
        # The help sends its reader where the package put the pages, and each page is there.
        heading = next(line for line in main.splitlines() if line.startswith("Documentation"))
        self.assertTrue(heading.startswith("Documentation (in /usr/share/doc/vellumir,"), heading)
        for line in block(main, "Documentation"):
            self.assertIn("/usr/share/doc/vellumir/" + line.split()[0], self.files)

    def test_the_example_configuration_unit_and_timer_are_the_pages_own(self):
        examples = page_examples((SOURCE_DIR / "docs" / "scheduling.md").read_text())
        self.assertEqual(sorted(examples), sorted(EXAMPLES))
        for name, text in examples.items():
            with self.subTest(name):
                packaged = (self.root / "usr/share/doc/vellumir/examples" / name).read_text()
                self.assertEqual(packaged, text)
        # The unit starts the command the package installs, with the example configuration's place
        # and a state folder of its own for the refresh token a system service has no credential
        # store to keep in.
        self.assertIn("\nExecStart=/usr/bin/vellumir backup --config /etc/vellumir/nightly.json",
                      examples["vellumir-backup.service"])
        self.assertIn("\nStateDirectory=vellumir\nStateDirectoryMode=0700\n", examples["vellumir-backup.service"])
        self.assertIsInstance(json.loads(examples["nightly.json"]), dict)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD_DIR, CPACK = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main()
