// Opening addresses in the desktop browser: what is refused and what reaches the launcher.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "auth/detail.hpp"
#include "support/auth_fakes.hpp"

#include <stdexcept>

namespace vellumir::auth {
namespace {

using testing::ScopedLogCapture;

// Replaces the browser launcher with one that records addresses or throws, so that open_url_no_ie
// can be watched from outside. The table gives, for an address, whether it must arrive at the
// launcher and which warning must be logged; a separate test follows what happens when launching
// fails. The launcher stays set after a test ends, so both the fixture and the separate test put
// nullptr back.
struct BrowserCase {
    const char* name;
    std::string url;
    bool opened;
    std::string warning;  // the one warning expected; empty: none
};
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

class OpenUrl : public ::testing::TestWithParam<BrowserCase> {
protected:
    void SetUp() override {
        // The launcher reaches the fixture through this, so TearDown has to take it out before the
        // fixture is destroyed.
        detail::set_browser_launcher([this](const std::string& url) { opened_.push_back(url); });
    }
    void TearDown() override { detail::set_browser_launcher(nullptr); }
    std::vector<std::string> opened_;
};

TEST_P(OpenUrl, ScreensTheAddress) {
    const auto& c = GetParam();
    ScopedLogCapture logs;
    open_url_no_ie(c.url);
    // Comparing the whole list also catches an address that is launched twice or changed on the
    // way.
    EXPECT_EQ(opened_, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    const auto warnings = logs->at(logging::WARNING);
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenUrl,
    ::testing::Values(
        BrowserCase{"https", "https://www.arcgis.com/home/signin.html", true, ""},
        BrowserCase{"scheme_in_capitals", "HTTP://example.org/", true, ""},
        BrowserCase{"ftp", "ftp://example.org/file", false, "Refusing to open non-HTTP URL: ftp://example.org/file"},
        BrowserCase{"file", "file:///etc/passwd", false, "Refusing to open non-HTTP URL: file:///etc/passwd"},
        BrowserCase{"empty", "", false, "Refusing to open non-HTTP URL: "},
        BrowserCase{"query_with_ampersand", "https://example.org/a?x=1&y=2", true,
                    "URL contains potentially dangerous characters, using xdg-open: https://example.org/a?x=1&y=2"},
        BrowserCase{"line_feed", "https://example.org/a\nb", true,
                    "URL contains potentially dangerous characters, using xdg-open: https://example.org/a\nb"},
        BrowserCase{"parser_rejects", "https://[::1/x", false, "URL validation failed: Invalid IPv6 URL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenUrlFallback, AFailedLaunchIsTriedOnceMoreAndOnlyThatFailureReachesTheCaller) {
    int calls = 0;
    detail::set_browser_launcher([&](const std::string&) {
        // Calls 1 and 2 throw: the first failure becomes the DEBUG line, the second leaves
        // open_url_no_ie.
        if (++calls <= 2) throw std::runtime_error("no display");
    });
    ScopedLogCapture logs;
    EXPECT_THROW(open_url_no_ie("https://example.org/"), std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs->has_exact(logging::DEBUG, "Failed to open URL via subprocess: no display, falling back to xdg-open"));
    // Counting from 1, the next open throws on call 2 and succeeds on call 3, so it returns
    // normally.
    calls = 1;
    open_url_no_ie("https://example.org/");
    EXPECT_EQ(calls, 3);
    detail::set_browser_launcher(nullptr);
}

}  // namespace
}  // namespace vellumir::auth
