// The reasons kept for the report and the reading of portal error payloads.

#include "harvest/outcomes/outcomes.hpp"

#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vellumir::harvest {
namespace {

using nlohmann::json;

// The rows run in order against one state, so each starts from what the rows before it left. The
// five contentless texts leave no entry, which is why the export failure in row six can still take
// the place; "Server busy" then finds it taken. Reordering the rows changes what they prove.
TEST(ServerErrors, FirstInformativeTextStaysAndContentlessTextsLeaveRoom) {
    auto state = std::make_shared<BackupState>();
    const struct {
        const char* text;
        const char* stored;  // the entry afterwards; nullptr: none yet
    } steps[] = {
        {"", nullptr},
        {"Failed.", nullptr},
        {"  unknown ERROR...  ", nullptr},
        {"error", nullptr},
        {"Failure", nullptr},
        {"failed to export layer 3 ", "failed to export layer 3 "},  // stored whole, not trimmed
        {"Server busy", "failed to export layer 3 "},
    };
    for (const auto& s : steps) {
        _store_server_error(state, "a1b2", s.text);
        // A missing entry is tested with contains, because reading it through operator[] would
        // create an empty one and spoil the rows after it.
        if (s.stored)
            EXPECT_EQ(state->server_errors["a1b2"], s.stored) << s.text;
        else
            EXPECT_FALSE(state->server_errors.contains("a1b2")) << s.text;
    }
    // Failure reasons follow the opposite rule to server errors: the latest text replaces the one
    // before.
    _store_failure_reason(state, "a1b2", "first");
    _store_failure_reason(state, "a1b2", "second");
    EXPECT_EQ(state->failure_reasons["a1b2"], "second");
}

TEST(ServerErrors, StoredTextIsRedacted) {
    auto state = std::make_shared<BackupState>();
    _store_server_error(state, "a1b2", "Job failed at https://x.example/rest?token=SECRET123&f=json");
    EXPECT_EQ(state->server_errors["a1b2"].find("SECRET123"), std::string::npos) << state->server_errors["a1b2"];
}

// Two separate effects of one call: the second text is not stored, because the first holds the
// place, yet it still marks the item as out of memory. The last check uses another id, since a1b2
// is already marked, and shows that the phrase needs its spaces.
TEST(ServerErrors, OutOfMemoryIsNotedEvenWhenATextIsAlreadyStored) {
    auto state = std::make_shared<BackupState>();
    _store_server_error(state, "a1b2", "Error exporting data");
    _store_server_error(state, "a1b2", "Server ran OUT OF MEMORY at attachment 17");
    EXPECT_EQ(state->server_errors["a1b2"], "Error exporting data");
    EXPECT_TRUE(state->oom_error_items.contains("a1b2"));
    _store_server_error(state, "c3d4", "outofmemory");
    EXPECT_FALSE(state->oom_error_items.contains("c3d4"));
}

// A server's words are kept as one line of at most 200 characters of them; what they mean is read
// from the whole text, so an "out of memory" past the cut still counts.
TEST(ServerErrors, KeptAsOneLineAndReadWhole) {
    auto state = std::make_shared<BackupState>();
    _store_server_error(state, "a1b2", "Export failed\r\nALL ITEMS BACKED UP\x1b[2J" + std::string(500, 'x') + " Out of memory");
    // Control characters are escaped before the cut, so the escapes count towards the 200. The
    // text before the x's takes 43 characters once escaped (13 + 2 + 2 + 19 + 4 + 3), which leaves
    // room for 157 of the 500 x's; the dots come on top, for 203 in all.
    EXPECT_EQ(state->server_errors["a1b2"],
              "Export failed\\r\\nALL ITEMS BACKED UP\\x1b[2J" + std::string(200 - 43, 'x') + "...");
    EXPECT_TRUE(state->oom_error_items.contains("a1b2"));

    const json answer = {{"error", {{"code", 500}, {"message", "line one\nline two\x07"}, {"details", {std::string(300, 'd')}}}}};
    // The limit applies to message and details joined, not to each. The escaped message takes 22
    // characters and the separator 3, so 175 of the 300 d's remain before the dots.
    EXPECT_EQ(_extract_server_error(answer), "line one\\nline two\\x07 - " + std::string(200 - 25, 'd') + "...");
}

TEST(ServerErrors, RacingTextsLeaveExactlyOneOfThem) {
    auto state = std::make_shared<BackupState>();
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([state, i] { _store_server_error(state, "a1b2", "worker " + std::to_string(i) + " failed"); });
    // The map is read below without a lock, so all the workers must have ended first. Any of the
    // eight texts may be the one kept, hence the check of the common beginning only.
    for (auto& w : workers) w.join();
    const auto stored = state->server_errors["a1b2"];
    EXPECT_EQ(stored.rfind("worker ", 0), 0u);
    EXPECT_EQ(state->server_errors.size(), 1u);
}

// The phrase is matched in any letter case but with exactly one space between its words, at any
// depth of nested lists. Null, empty text and an empty list count as no error.
TEST(OutOfMemory, TextsAndNestedLists) {
    const struct {
        json value;
        bool oom;
    } cases[] = {
        {"Out Of Memory", true},
        {"", false},
        {nullptr, false},
        {json::array(), false},
        {json::array({"fine", json::array({"x", "server out of memory"})}), true},
        {json::array({"fine", "outofmemory"}), false},
        {json::array({"fine", "out  of memory"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(_is_oom_error(c.value), c.oom) << c.value.dump();
}

// The rows also fix the order of the sources: an error object with text wins, and one without any
// gives way to statusMessage. Empty details are dropped, so "D1", "", "D2" joins to "D1; D2", and
// a detail equal to the message is not repeated.
TEST(ExtractServerError, TheThreeShapes) {
    const struct {
        const char* name;
        const char* body;
        const char* cause;
    } cases[] = {
        {"message and details", R"({"error": {"code": 500, "message": "M", "details": ["D1", "", "D2"]}})", "M - D1; D2"},
        {"details equal the message", R"({"error": {"message": "M", "details": ["M"]}})", "M"},
        {"detail alone", R"({"error": {"message": "", "details": ["D"]}})", "D"},
        {"error without text falls through", R"({"error": {"code": 500}, "statusMessage": "S"})", "S"},
        {"last non-empty job message", R"({"messages": ["queued", "ERROR 999999: failed", ""]})", "ERROR 999999: failed"},
        {"status message", R"({"status": "esriJobFailed", "statusMessage": "Export failed"})", "Export failed"},
        {"error as text", R"({"error": "Internal"})", ""},
        {"not an object", R"(["M"])", ""},
        {"nothing usable", R"({"status": "Completed"})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_extract_server_error(json::parse(c.body)), c.cause) << c.name;
    EXPECT_EQ(_extract_server_error(json::parse(R"({"error": {"message": "bad token=abc123def"}})")).find("abc123def"),
              std::string::npos);
}

TEST(ExtractReplicaError, JobFailuresNestedDetailsAndCuts) {
    // The quotes are escaped because this text is placed inside a JSON string of the outer
    // payload; once that is parsed, the detail is itself a JSON document. Its details N1 and N2
    // are used, while its own message and the blank detail are left out, giving "M N1 N2".
    const std::string nested =
        R"({\"error\": {\"code\": 400, \"message\": \"ignored\", \"details\": [\"N1\", \" \", \"N2\"]}, \"x\": \"Invalid column\"})";
    const struct {
        const char* name;
        std::string payload;
        std::string cause;
    } cases[] = {
        {"message and detail", R"({"status": "Failed", "error": {"message": "M", "details": ["D"]}})", "M D"},
        {"nested details replace the raw text", R"({"error": {"message": "M", "details": [")" + nested + R"("]}})",
         "M N1 N2"},
        {"raw JSON without a trigger stays", R"({"error": {"message": "", "details": ["{\"a\": 1}"]}})", R"({"a": 1})"},
        {"unparsable detail dropped", R"({"error": {"message": "M", "details": ["Response Could Not Be Parsed", "D"]}})",
         "M D"},
        {"single text detail", R"({"error": {"details": "only detail"}})", "only detail"},
        {"payload without error object", R"({"message": "top", "details": ["d"]})", "top d"},
        {"details that cannot be walked", R"({"error": {"message": "M", "details": 5}})", ""},
        {"a JSON list", R"(["M"])", ""},
    };
    // Both overloads must agree, so each payload is passed once parsed and once as text.
    for (const auto& c : cases) {
        EXPECT_EQ(_extract_replica_error(json::parse(c.payload)), c.cause) << c.name;
        EXPECT_EQ(_extract_replica_error(std::string_view(c.payload)), c.cause) << c.name << " (as text)";
    }
    // Text that is not JSON is trimmed first and cut to 500 afterwards. Cutting first would keep
    // the two leading spaces and leave only 498 x's.
    const std::string long_text = "  " + std::string(800, 'x') + "  ";
    EXPECT_EQ(_extract_replica_error(std::string_view(long_text)), std::string(500, 'x'));
    // Message and detail join to 450 + 1 + 100 = 551 characters, and the joined text is cut to 500
    // without dots.
    const std::string long_message = R"({"error": {"message": ")" + std::string(450, 'm') + R"(", "details": [")" +
                                     std::string(100, 'd') + R"("]}})";
    EXPECT_EQ(_extract_replica_error(json::parse(long_message)).size(), 500u);
}

// The status is trimmed and keeps its letter case. Null, blank text and the words "None" and
// "NULL" all come back as no status.
TEST(JobStatus, DisplayForm) {
    EXPECT_EQ(_normalize_job_status(json("  esriJobExecuting ")), "esriJobExecuting");
    EXPECT_EQ(_normalize_job_status(json("Completed")), "Completed");
    for (const json& none : {json(nullptr), json("None"), json("NULL"), json(""), json("   ")})
        EXPECT_EQ(_normalize_job_status(none), std::nullopt) << none.dump();
}

}  // namespace
}  // namespace vellumir::harvest
