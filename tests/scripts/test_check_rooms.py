#!/usr/bin/env python3
"""scripts/check-rooms against planted trees: each climbing include fails with its own line."""

import unittest

from planted_tree import CheckTable


def room_files(includes):
    """A tree of rooms: `includes` maps a file below src/companions/ to the include lines it holds."""
    files = {
        "src/companions/text/words.hpp": "#pragma once\n",
        "src/companions/runtime/clock.hpp": "#pragma once\n",
        "src/companions/net/session.hpp": "#pragma once\n",
        "src/companions/run/state.hpp": "#pragma once\n",
        "src/companions/ledgers/inventory.hpp": "#pragma once\n",
        "src/harvest/routes.hpp": "#pragma once\n",
    }
    for file, lines in includes.items():
        files["src/companions/" + file] = "".join(f"#include {line}\n" for line in lines)
    return files


ALLOWED = ("allowed=()", 'allowed=("text/a.cpp companions/run/state.hpp")')


class CheckRooms(CheckTable, unittest.TestCase):
    script = "check-rooms"
    rows = (
        ("an include of a lower room passes, in either form",
         room_files({"net/a.cpp": ['"companions/text/words.hpp"', "<companions/runtime/clock.hpp>", '"../text/words.hpp"']}),
         []),
        ("an include beside its own level passes",
         room_files({"run/a.cpp": ['"companions/ledgers/inventory.hpp"'], "ledgers/b.cpp": ['"companions/run/state.hpp"']}),
         []),
        ("a library's include and a file of the own folder pass",
         room_files({"text/a.cpp": ["<nlohmann/json.hpp>", "<string>", '"words.hpp"']}),
         []),
        ("a climb of one room",
         room_files({"text/a.cpp": ['"companions/runtime/clock.hpp"']}),
         ['check-rooms: src/companions/text/a.cpp includes "companions/runtime/clock.hpp", of runtime/, a room above text/']),
        ("a climb to a deliverable",
         room_files({"net/a.cpp": ['"harvest/routes.hpp"']}),
         ['check-rooms: src/companions/net/a.cpp includes "harvest/routes.hpp", of the deliverable harvest/, above every room']),
        ("an angle-bracket climb",
         room_files({"text/a.cpp": ["<companions/run/state.hpp>"]}),
         ["check-rooms: src/companions/text/a.cpp includes <companions/run/state.hpp>, of run/, a room above text/"]),
        ("a climb named from the includer's folder",
         room_files({"text/a.cpp": ['"../run/state.hpp"']}),
         ['check-rooms: src/companions/text/a.cpp includes "../run/state.hpp", of run/, a room above text/']),
        ("an unknown room",
         room_files({"gadgets/a.cpp": ['"companions/text/words.hpp"']}),
         ["check-rooms: src/companions/gadgets/ is not in the rooms' order (scripts/check-rooms)"]),
        ("an include of an unknown room",
         room_files({"text/a.cpp": ['"companions/gadgets/x.hpp"']}),
         ['check-rooms: src/companions/text/a.cpp includes "companions/gadgets/x.hpp", of no known room']),
        ("a stale allowed entry",
         room_files({"text/a.cpp": ['"companions/text/words.hpp"']}),
         ['check-rooms: "text/a.cpp companions/run/state.hpp" is allowed but no longer included: remove it from the list'],
         ALLOWED),
        ("an allowed climb passes",
         room_files({"text/a.cpp": ['"companions/run/state.hpp"']}),
         [],
         ALLOWED),
    )

    def summary(self, line):
        return line.startswith("check-rooms: the rooms, lowest first: ")


if __name__ == "__main__":
    unittest.main()
