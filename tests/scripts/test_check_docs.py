#!/usr/bin/env python3
"""scripts/check-docs against planted pages: each broken link fails with its own line."""

import unittest

from planted_tree import CheckTable

GUIDE = """# Guide

## Setup

## What's new?

## Setup

```
[an example](missing.md)
```
"""


def pages(readme, guide=GUIDE):
    """README.md holding `readme` (links on their own lines from line 3), and docs/guide.md."""
    return {"README.md": "# Readme\n\n" + readme, "docs/guide.md": guide, "docs/notes.txt": "notes\n"}


class CheckDocs(CheckTable, unittest.TestCase):
    script = "check-docs"
    rows = (
        ("links to a page, its headings and the page's own pass",
         pages("[guide](docs/guide.md) [setup](docs/guide.md#setup) [new](docs/guide.md#whats-new) [top](#readme)\n"
               "[notes](docs/notes.txt) [web](https://example.com/missing.md#nowhere) [mail](mailto:a@example.com)\n"),
         []),
        ("a repeated heading's numbered anchor passes",
         pages("[the second setup](docs/guide.md#setup-1)\n"),
         []),
        ("a link in a code span passes",
         pages("Write `[guide](docs/missing.md)` to link a page.\n"),
         []),
        ("a link in a fenced or indented code block passes",
         pages("```\n[x](docs/missing.md)\n```\n\n    [y](docs/missing.md#nowhere)\n"),
         []),
        ("a missing file",
         pages("[gone](docs/missing.md)\n"),
         ["README.md:3: docs/missing.md: no such file"]),
        ("a missing heading",
         pages("[nowhere](docs/guide.md#nowhere)\n"),
         ["README.md:3: docs/guide.md#nowhere: no such heading in docs/guide.md"]),
        ("a number past a heading's repeats",
         pages("[a third setup](docs/guide.md#setup-2)\n"),
         ["README.md:3: docs/guide.md#setup-2: no such heading in docs/guide.md"]),
        ("a missing heading of the page itself",
         pages("[nowhere](#nowhere)\n"),
         ["README.md:3: #nowhere: no such heading in README.md"]),
        ("a heading named in a file that is not Markdown",
         pages("[notes](docs/notes.txt#top)\n"),
         ["README.md:3: docs/notes.txt#top: a heading can only be named in a Markdown file"]),
        ("a heading only a code block holds",
         pages("[example](docs/guide.md#an-example)\n", GUIDE + "```\n# An example\n```\n"),
         ["README.md:3: docs/guide.md#an-example: no such heading in docs/guide.md"]),
    )

    def summary(self, line):
        return line.startswith("check-docs: ") and line.endswith(" broken link(s)")


if __name__ == "__main__":
    unittest.main()
