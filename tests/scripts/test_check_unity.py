#!/usr/bin/env python3
"""scripts/check-unity against planted trees: a name of a file's unnamed namespace that another
file of its test program or engine library, or a header it includes, declares where the file's
code would meet it fails; the same name out of that file's reach passes."""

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

# An engine library's header: a limit in the library's namespace, helpers in its detail namespace;
# companion headers with a namespace of the same last name one level up, and a name a helper's would hide.
LEDGER = """#pragma once
#include "companions/steps.hpp"
namespace vellumir::export_ {
inline constexpr int kLimit = 3;
namespace detail {
int shared_step(int n);
inline constexpr int kDepth = 2;
using Step = int;
}  // namespace detail
}  // namespace vellumir::export_
"""
DEPTH = "#pragma once\nnamespace vellumir {\ninline constexpr int kDepth = 1;\n}\n"
STEPS = """#pragma once
namespace vellumir {
namespace detail {
inline int spare = 0;
inline int kLimit = 9;
}  // namespace detail
}  // namespace vellumir
"""


def source(body, namespace="vellumir::export_", include='"export/ledger.hpp"', directive=None):
    """An engine source file holding `body` in the unnamed namespace of `namespace`, after
    `using namespace <directive>;` in `namespace` when given."""
    head = f"#include {include}\n" if include else ""
    using = f"using namespace {directive};\n" if directive else ""
    return f"{head}\nnamespace {namespace} {{\n{using}namespace {{\n\n{body}\n\n}}  // namespace\n}}\n"


def engine(**files):
    """src/export/ledger.hpp, src/companions/steps.hpp, src/companions/depth.hpp and `files`, named as for tree()."""
    return tree(src__export__ledger_hpp=LEDGER, src__companions__steps_hpp=STEPS, src__companions__depth_hpp=DEPTH,
                **files)


def line(where, what, others, how="declares {} in its unnamed namespace"):
    return f"check-unity: {where} {how.format(what)}, as {others} {'do' if ', ' in others else 'does'}"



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
        # The engine's libraries. A row that shows a name passing plants a clash beside it, so that
        # it shows the libraries are checked at all.
        ("a helper two files of one engine library declare, each in its unnamed namespace",
         engine(src__export__sweeps_cpp=source("int item(int id) { return id; }"),
                src__export__deeper__tiles_cpp=source("int item(int id, int n) { return id + n; }", include=None)),
         [line("src/export/deeper/tiles.cpp", "item", "src/export/sweeps.cpp"),
          line("src/export/sweeps.cpp", "item", "src/export/deeper/tiles.cpp")]),
        ("a library's unnamed-namespace name hides a src/ header's name in an enclosing namespace, the header "
         "found beside the file, under src/, or through another header",
         engine(src__export__sweeps_cpp=source("constexpr int kLimit = 4;", "vellumir::export_::sweeps", '"ledger.hpp"'),
                src__tally__header_cpp=source("int kDepth = 5;", "vellumir::tally", '"companions/depth.hpp"'),
                src__export__tiles_cpp=source("int kDepth = 6;", include='"export/outer.hpp"'),
                src__export__outer_hpp='#pragma once\n#include "companions/depth.hpp"\n'),
         [line("src/export/sweeps.cpp", "kLimit", "src/export/ledger.hpp"),
          line("src/export/tiles.cpp", "kDepth", "src/companions/depth.hpp"),
          line("src/tally/header.cpp", "kDepth", "src/companions/depth.hpp")]),
        ("the same name in two engine libraries passes",
         engine(src__export__sweeps_cpp=source("int item(int id) { return id; }"),
                src__tally__header_cpp=source("int item(int id) { return id; }", "vellumir::tally", None),
                src__tally__outcomes_cpp=source("int row = 1;", "vellumir::tally", None),
                src__tally__shared_cpp=source("int row = 2;", "vellumir::tally", None)),
         [line("src/tally/outcomes.cpp", "row", "src/tally/shared.cpp"),
          line("src/tally/shared.cpp", "row", "src/tally/outcomes.cpp")]),
        ("src/host's files, compiled one by one, pass",
         engine(src__host__main_cpp=source("int item(int id) { return id; }\nconstexpr int kLimit = 4;", "vellumir::host"),
                src__host__child_cpp=source("int item(int id) { return id; }", "vellumir::host", None),
                src__export__tiles_cpp=source("int kDepth = 6;", include='"companions/depth.hpp"')),
         [line("src/export/tiles.cpp", "kDepth", "src/companions/depth.hpp")]),
        ("through a using-directive a header's names meet another file's unnamed-namespace name and hide a "
         "header's name in an enclosing namespace",
         engine(src__export__enable_cpp=source("int first = 1;", directive="detail"),
                src__export__restore_cpp=source("int shared_step(int n) { return n; }", include='"companions/depth.hpp"')),
         [line("src/export/enable.cpp", "shared_step", "src/export/restore.cpp",
               "brings {} in with using namespace vellumir::export_::detail"),
          line("src/export/enable.cpp", "kDepth", "src/companions/depth.hpp",
               "brings {} in with using namespace vellumir::export_::detail"),
          line("src/export/restore.cpp", "shared_step", "src/export/enable.cpp (using namespace vellumir::export_::detail)")]),
        ("another file's unnamed-namespace name between the directive's names and the directive's namespace, "
         "or in the directive's namespace; a full name found as written; a header's name nearer than the directive's "
         "passes",
         engine(src__export__enable_cpp=source("int first = 1;", "vellumir::export_::sweeps",
                                               directive="vellumir::detail"),
                src__export__tiles_cpp=source("int second = 2;", include=None, directive="::vellumir::detail"),
                src__export__restore_cpp=source("int spare = 3;", include=None)),
         [line("src/export/enable.cpp", "spare", "src/export/restore.cpp",
               "brings {} in with using namespace vellumir::detail"),
          line("src/export/restore.cpp", "spare", "src/export/tiles.cpp (using namespace vellumir::detail)"),
          line("src/export/tiles.cpp", "spare", "src/export/restore.cpp",
               "brings {} in with using namespace vellumir::detail")]),
        ("a directive's own names pass: their header, the same directive elsewhere, a using-declaration, "
         "an alias of the same type; the nominated namespace found from the directive's namespace outwards "
         "or as written",
         engine(src__export__enable_cpp=source("int first = 1;", directive="detail"),
                src__export__tiles_cpp=source("int second = 2;", directive="vellumir::export_::detail"),
                src__export__sweeps_cpp=source("int third = 3;", directive="::vellumir::export_::detail"),
                src__export__temp_items_cpp=source("using detail::shared_step;\nusing Step = int;\nint spare = 4;", include=None),
                src__export__restore_cpp=source("int kLimit = 5;", include=None)),
         [line("src/export/restore.cpp", "kLimit", "src/export/ledger.hpp")]),
    )

    def summary(self, line):
        return line.startswith("check-unity: ") and line.endswith(" name(s) to make the file's own")


if __name__ == "__main__":
    unittest.main()
