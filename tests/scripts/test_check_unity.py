#!/usr/bin/env python3
"""scripts/check-unity against planted trees: a name of a test file's unnamed namespace that
another file of its program, or a header it includes, declares where the file's code would meet
it fails; the same name out of that file's reach passes."""

import unittest

from planted_tree import CheckTable

# A fixture header as the test folders have them: ids in the tests' own namespace.
GROUPS = """#pragma once
#include <string>
namespace vellumir::testing {
inline const std::string kRoads = "aaaa0001";
inline int group_count(int extra = {}) { return extra; }
using Id = std::string;
}  // namespace vellumir::testing
"""


def test_file(body, namespace="vellumir::testing", include='"discovery/groups.hpp"'):
    """A test file holding `body` in the unnamed namespace of `namespace`."""
    head = f"#include {include}\n" if include else ""
    return f"{head}#include <gtest/gtest.h>\n\nnamespace {namespace} {{\nnamespace {{\n\n{body}\n\n}}  // namespace\n}}\n"


def tree(**files):
    """tests/discovery/groups.hpp and `files` (path with "__" for "/", "_cpp"/"_hpp" for the suffix)."""
    out = {"tests/discovery/groups.hpp": GROUPS}
    for path, text in files.items():
        out[path.replace("__", "/").replace("_cpp", ".cpp").replace("_hpp", ".hpp")] = text
    return out


ROADS = "check-unity: tests/discovery/test_tree.cpp declares kRoads in its unnamed namespace, as "


class CheckUnity(CheckTable, unittest.TestCase):
    script = "check-unity"
    rows = (
        ("a fixture's constant declared again in a file's unnamed namespace",
         tree(tests__discovery__test_tree_cpp=test_file('const std::string kRoads = "0123";'),
              tests__discovery__test_groups_cpp=test_file("TEST(Groups, Roads) { EXPECT_EQ(kRoads, \"aaaa0001\"); }")),
         [ROADS + "tests/discovery/groups.hpp does"]),
        ("a header's name hidden from a deeper namespace, however its file spells the nesting",
         tree(tests__discovery__test_tree_cpp=test_file('const std::string kRoads = "0123";', "vellumir::testing::e2e"),
              tests__discovery__test_nested_cpp='#include "discovery/groups.hpp"\nnamespace vellumir {\nnamespace testing {\n'
                                                'namespace e2e {\nnamespace {\nusing Id = int;\n}\n}\n}\n}\n'),
         ["check-unity: tests/discovery/test_nested.cpp declares Id in its unnamed namespace, as "
          "tests/discovery/groups.hpp does",
          ROADS + "tests/discovery/groups.hpp does"]),
        ("a header reached through another header counts too",
         tree(tests__discovery__test_tree_cpp=test_file('const std::string kRoads = "0123";', include='"discovery/outer.hpp"'),
              tests__discovery__outer_hpp='#pragma once\n#include "groups.hpp"\n'),
         [ROADS + "tests/discovery/groups.hpp does"]),
        ("a helper two files of one program declare, each in its unnamed namespace",
         tree(tests__discovery__test_a_cpp=test_file("int item(int id) { return id; }"),
              tests__discovery__deeper__test_b_cpp=test_file("int item(int id, int title) { return id + title; }")),
         ["check-unity: tests/discovery/deeper/test_b.cpp declares item in its unnamed namespace, as "
          "tests/discovery/test_a.cpp does",
          "check-unity: tests/discovery/test_a.cpp declares item in its unnamed namespace, as "
          "tests/discovery/deeper/test_b.cpp does"]),
        ("a type, a function and an alias that differ, each its own line",
         tree(tests__discovery__test_tree_cpp=test_file("struct Id { int n; };\ntemplate <class T>\nint group_count(T t) { return 1; }")),
         ["check-unity: tests/discovery/test_tree.cpp declares Id in its unnamed namespace, as tests/discovery/groups.hpp does",
          "check-unity: tests/discovery/test_tree.cpp declares group_count in its unnamed namespace, as "
          "tests/discovery/groups.hpp does"]),
        ("an alias that says something else",
         tree(tests__discovery__test_tree_cpp=test_file("using Id = int;")),
         ["check-unity: tests/discovery/test_tree.cpp declares Id in its unnamed namespace, as tests/discovery/groups.hpp does"]),
        ("the same alias, a using-declaration and the test printer pass",
         tree(tests__discovery__test_tree_cpp=test_file("using Id = std::string;\nusing testing::kRoads;\n"
                                                        "void PrintTo(const int&, std::ostream*) {}"),
              tests__discovery__test_other_cpp=test_file("void PrintTo(const long&, std::ostream*) {}")),
         []),
        ("a using-declaration meets a type of its name in another file's unnamed namespace",
         tree(tests__discovery__test_tree_cpp=test_file("struct Gate { int open; };", "vellumir"),
              tests__discovery__test_pool_cpp=test_file("using testing::Gate;", "vellumir")),
         ["check-unity: tests/discovery/test_pool.cpp declares Gate in its unnamed namespace, as "
          "tests/discovery/test_tree.cpp does",
          "check-unity: tests/discovery/test_tree.cpp declares Gate in its unnamed namespace, as "
          "tests/discovery/test_pool.cpp does"]),
        ("using-declarations and an alias of one entity agree, however much of its path they spell",
         tree(tests__discovery__test_a_cpp=test_file("using testing::Gate;\nusing nlohmann::json;", "vellumir"),
              tests__discovery__test_b_cpp=test_file("using vellumir::testing::Gate;\nusing json = ::nlohmann::json;",
                                                     "vellumir")),
         []),
        ("the same name in another program passes",
         tree(tests__discovery__test_a_cpp=test_file("int item(int id) { return id; }"),
              tests__harvest__test_b_cpp=test_file("int item(int id) { return id; }")),
         []),
        ("a header no file of the program includes passes",
         tree(tests__harvest__test_tree_cpp=test_file('const std::string kRoads = "0123";', include=None)),
         []),
        ("a name out of the other's reach passes: a sibling namespace, or a deeper one",
         tree(tests__discovery__test_tree_cpp=test_file('const std::string kRoads = "0123";', "vellumir::harvest"),
              tests__discovery__test_top_cpp=test_file("int item = 1;"),
              tests__discovery__test_deep_cpp="#include <gtest/gtest.h>\nnamespace vellumir::testing::e2e {\nint item = 2;\n}\n"),
         []),
        ("names in comments, texts, bodies, default arguments and members are no declarations",
         tree(tests__discovery__test_tree_cpp=test_file(
             '// const std::string kRoads;\nconst char* text = "int group_count(";\n'
             "struct Row { int kRoads; };\nint first(std::string Id = {}, int group_count = {}) { int kRoads = 0; return kRoads; }")),
         []),
    )

    def summary(self, line):
        return line.startswith("check-unity: ") and line.endswith(" name(s) to make the file's own")


if __name__ == "__main__":
    unittest.main()
