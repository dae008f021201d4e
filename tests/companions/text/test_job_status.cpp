// The job status words: one word in any letter case, never a longer or another word, and only a
// text of a JSON answer.

#include "companions/text/job_status.hpp"

#include <gtest/gtest.h>

namespace vellumir {
namespace {

TEST(JobStatusWord, IsTheWordInAnyLetterCaseAndNothingElse) {
    const struct {
        const char* status;
        const char* word;
        bool is;
    } cases[] = {
        {"Completed", "Completed", true},
        {"completed", "Completed", true},
        {"COMPLETED", "completed", true},
        {"esrijobsucceeded", "esriJobSucceeded", true},
        // A word that starts another is not that word, nor is one with blanks around it.
        {"CompletedWithErrors", "Completed", false},
        {"Completed", "CompletedWithErrors", false},
        {" Completed", "Completed", false},
        {"", "Completed", false},
        {"Failed", "Completed", false},
        // Only ASCII letters fold: a look-alike is another word.
        {"Compl\xC3\x89ted", "Compl\xC3\xA9ted", false},
        {"\xE2\x84\xAA", "k", false},  // KELVIN SIGN
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " / " + c.word);
        EXPECT_EQ(is_status_word(c.status, c.word), c.is);
        EXPECT_EQ(is_status_word(nlohmann::json(c.status), c.word), c.is);
        EXPECT_EQ(is_status_word(nlohmann::ordered_json(c.status), c.word), c.is);
    }
    // A status that is not a text is no word, whatever its JSON text reads.
    EXPECT_FALSE(is_status_word(nlohmann::json(), "null"));
    EXPECT_FALSE(is_status_word(nlohmann::json(true), "true"));
    EXPECT_FALSE(is_status_word(nlohmann::ordered_json::array({"Completed"}), "Completed"));
}

}  // namespace
}  // namespace vellumir
