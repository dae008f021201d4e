// A server's words as the causes and report lines quote them, and the log line that keeps what a
// cut leaves out.

#include "companions/runtime/server_words.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumir {
namespace {

using testing::ScopedLogCapture;

// The std::string fill constructor repeats one character, but an escape such as \x07 is four, so
// the expected texts for escaped input are built here.
std::string repeated(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

TEST(ServerWords, OneLineRedactedAndTheWholeAtDebugWhereCut) {
    const std::string secret_url = "https://gis.example.net/rest?token=SECRET42&f=json";
    // The bound is 200 characters counted after escaping: 60 bell characters become 60 * 4 = 240,
    // so the quote keeps 50 escapes (200 characters) and adds "...", while the log line must hold
    // all 60.
    const struct {
        const char* name;
        std::string words;
        std::string quoted;
        std::string logged;  // what the DEBUG line holds past the cut; "": no line
    } cases[] = {
        {"plain words", "Unable to complete operation.", "Unable to complete operation.", ""},
        {"a forged line", "failed\r\nALL ITEMS BACKED UP\x1b[2J", "failed\\r\\nALL ITEMS BACKED UP\\x1b[2J", ""},
        {"a token", "at " + secret_url, "at https://gis.example.net/rest?token=<redacted>&f=json", ""},
        {"exactly the bound", std::string(200, 'x'), std::string(200, 'x'), ""},
        {"one past it, a token beyond the cut", std::string(201, 'x') + " " + secret_url + "\n",
         std::string(200, 'x') + "...", "rest?token=<redacted>&f=json\\n"},
        {"escapes that pass the bound", std::string(60, '\a'), repeated("\\x07", 50) + "...", repeated("\\x07", 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the counts below belong to this case's call alone.
        ScopedLogCapture logs;
        EXPECT_EQ(server_words(c.words), c.quoted);
        const auto debug = logs->at(logging::DEBUG);
        EXPECT_EQ(logs->records().size(), debug.size()) << "nothing above DEBUG";
        // Fatal on a mismatch, because debug[0] is read below.
        ASSERT_EQ(debug.size(), c.logged.empty() ? 0u : 1u);
        if (c.logged.empty()) continue;
        EXPECT_NE(debug[0].find(c.logged), std::string::npos) << debug[0];
        // The log line holds the whole text, yet still escaped and redacted: a raw newline would
        // let a server forge a second line.
        EXPECT_EQ(debug[0].find_first_of("\n\a"), std::string::npos);
        EXPECT_EQ(debug[0].find("SECRET42"), std::string::npos);
    }
}

}  // namespace
}  // namespace vellumir
