#!/usr/bin/env python3
"""scripts/check-includes against planted trees: an include none of whose names the file uses
fails; one whose header can be used without a name being spelled is not judged."""

import unittest

from planted_tree import CheckTable

WORDS = """#pragma once
// count_words in a comment is no declaration.
#include <string>
#define WORDS_MAX 64
namespace vellumir {
enum Colour { kRed, kBlue };
struct Words {
    int count_in_struct() const;
};
using WordList = std::string;
int count_words(const std::string& text, int limit = {});
inline constexpr int kMaxWords = 64;
namespace words {
inline int first_word(const std::string&) { return 0; }
}  // namespace words
}  // namespace vellumir
"""

ERROR = "but uses none of its names (Colour, WORDS_MAX, WordList, Words, count_words, first_word, ...)"


def tree(user, **more):
    """companions/text/words.hpp and src/harvest/user.cpp holding `user`; `more` adds files by path."""
    files = {"src/companions/text/words.hpp": WORDS, "src/harvest/user.cpp": user}
    files.update({path.replace("__", "/").replace("_hpp", ".hpp"): text for path, text in more.items()})
    return files


def using(body, include='"companions/text/words.hpp"'):
    return f"#include {include}\n\nnamespace vellumir {{\n{body}\n}}\n"


class CheckIncludes(CheckTable, unittest.TestCase):
    script = "check-includes"
    rows = (
        *((f"spelling {name} is a use", tree(using(f"auto x = {name};")), [])
          for name in ("count_words", "Words{}", "WordList{}", "kMaxWords", "WORDS_MAX", "kRed", "words::first_word")),
        ("an include none of whose names the file uses",
         tree(using("int n = 0;")),
         [f"check-includes: src/harvest/user.cpp includes companions/text/words.hpp {ERROR}"]),
        ("an angle-bracket include none of whose names the file uses",
         tree(using("int n = 0;", "<companions/text/words.hpp>")),
         [f"check-includes: src/harvest/user.cpp includes companions/text/words.hpp {ERROR}"]),
        # The include line spells the path's words, the header's stem among them: no use either.
        ("an angle-bracket include whose header declares its own stem",
         tree(using("int n = 0;", "<companions/text/slug.hpp>"),
              src__companions__text__slug_hpp="#pragma once\n#include <string>\nnamespace vellumir {\n"
                                              "std::string slug(const std::string& title);\n}\n"),
         ["check-includes: src/harvest/user.cpp includes companions/text/slug.hpp but uses none of its names (slug)"]),
        ("a name only in a comment or a text is no use",
         tree(using('// count_words\nconst char* text = "kMaxWords";')),
         [f"check-includes: src/harvest/user.cpp includes companions/text/words.hpp {ERROR}"]),
        ("a member's name is no use",
         tree(using("int count_in_struct();")),
         [f"check-includes: src/harvest/user.cpp includes companions/text/words.hpp {ERROR}"]),
        ("a header another header names a type of is not judged",
         tree(using("int n = 0;"), src__harvest__holder_hpp="#pragma once\nstruct Holder { vellumir::Words words; };\n"),
         []),
        ("a header with an operator is not judged",
         tree(using("int n = 0;", '"companions/text/ops.hpp"'),
              src__companions__text__ops_hpp="#pragma once\nstruct Op {};\nbool operator==(Op, int);\n"),
         []),
        ("a header that adds to another namespace is not judged",
         tree(using("int n = 0;", '"companions/text/hash.hpp"'),
              src__companions__text__hash_hpp="#pragma once\nnamespace std {\ntemplate <> struct hash<int>;\n}\n"),
         []),
    )

    def summary(self, line):
        return line.startswith("check-includes: ") and line.endswith(" include(s) to remove")


if __name__ == "__main__":
    unittest.main()
