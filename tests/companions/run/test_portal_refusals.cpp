// The run's portal reads after sign-in (its client asks once) refused for now with 429 or 503:
// each is asked again after the wait the portal asked, at least 5 s, and answers as unrefused.

#include "companions/run/categories.hpp"
#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "support/refusals.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

using nlohmann::json;

FakeOrg one_admin() {
    FakeOrg org;
    org.self = {{"id", "Org0123456789abc"}, {"name", "Test Org"}, {"isPortal", false}};
    org.users.push_back({.username = "admin", .password = "pw", .role = "org_admin"});
    return org;
}

// Which read meets the refusals.
enum class Read { CategorySchema, ViewSources };

struct ReadRefusal {
    RefusalCase refusal;
    Read read;
};
const char* read_name(Read r) { return r == Read::CategorySchema ? "category_schema" : "view_sources"; }
// GoogleTest finds this overload by argument lookup and prints a failing parameter as a name such
// as view_sources_ plus the refusal's name, not as raw bytes.
void PrintTo(const ReadRefusal& c, std::ostream* os) { *os << read_name(c.read) << "_" << c.refusal.name; }

class PortalReadRefusals : public ::testing::TestWithParam<ReadRefusal> {
protected:
    PortalReadRefusals() {
        portal.add_route("GET", "/sharing/rest/portals/self/categorySchema", [](const FakeRequest&) {
            return FakeResponse::json(
                {{"categorySchema", json::array({{{"title", "Themes"}, {"categories", json::array({{{"title", "Water"}}})}}})}});
        });
        portal.add_route("GET", "/sharing/rest/content/items/v1/relatedItems", [](const FakeRequest&) {
            return FakeResponse::json({{"relatedItems", json::array({{{"id", "src1"}}})}});
        });
    }

    // The order of these members matters. The clock is replaced first, then the portal is built,
    // and state is made from that portal; on destruction the state goes before the portal it uses.
    // The constructor body adds its routes after signed_in_state has returned.
    ScopedFakeClock clock;
    FakePortal portal{one_admin()};
    std::shared_ptr<BackupState> state = signed_in_state(portal);
};

TEST_P(PortalReadRefusals, TheReadIsWaitedOutAndAnswers) {
    const auto& c = GetParam();
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    if (c.read == Read::CategorySchema) {
        // The script refuses the first two requests and lets the third reach the route added in
        // the constructor. The nested schema comes back as flat paths, the parent before its
        // child.
        portal.script(".*/portals/self/categorySchema$", refused(c.refusal, 2, arrivals));
        EXPECT_EQ(fetch_category_schema(*state), (std::vector<std::string>{"/Themes", "/Themes/Water"}));
    } else {
        portal.script(".*/items/v1/relatedItems$", refused(c.refusal, 2, arrivals));
        PortalItem view;
        view.id = "v1";
        view.typeKeywords = {"View Service"};
        EXPECT_EQ(get_view_sources(state, view), std::vector<std::string>{"src1"});
    }
    // Two refusals and one answer make three arrivals. A different count ends the test here,
    // before expect_waited looks at the gaps between them.
    ASSERT_EQ(arrivals->times().size(), 3u);
    expect_waited(c.refusal, arrivals->times(), 5, start);
}

// Pairs each refusal case with both reads, so a case added to refusal_cases() is tested twice.
std::vector<ReadRefusal> read_refusals() {
    std::vector<ReadRefusal> out;
    for (const auto& c : refusal_cases())
        for (Read r : {Read::CategorySchema, Read::ViewSources}) out.push_back({c, r});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Run, PortalReadRefusals, ::testing::ValuesIn(read_refusals()), [](const auto& info) {
    return std::string(read_name(info.param.read)) + "_" + info.param.refusal.name;
});

}  // namespace
}  // namespace vellumir::testing
