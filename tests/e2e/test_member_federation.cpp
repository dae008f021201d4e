// A member's backup of a Portal for ArcGIS whose hosting server answers under a host name of its
// own, beside a third host whose servers claim the portal by near misses. Whether or not the
// portal lists its servers to the member, the member's services on the hosting server are backed
// up with their definitions and layer details, the same files either way; the hosting server sees
// the portal token only when the portal listed it, else only the server token the portal issued
// for it; the third host sees no token at all; and no host's refusal renews the portal token. The
// third host's services are in every row; their results and the report name the host the token
// was withheld from, with its cause. When the portal never issues the server token (its exchange
// always answers 498) and Item Export is unavailable, the hosting server's services fail with that
// cause after its three exchanges, and still nothing signs in again for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/backup_reading.hpp"
#include "e2e/e2e_world.hpp"

namespace vellumir::testing::e2e {
namespace {

constexpr const char* kMember = "bob_viewer";
constexpr const char* kMemberPassword = "Bob-Demo-2024!";
constexpr const char* kServerHost = "server.localhost";
constexpr const char* kThirdHost = "other.localhost";
// The member's services on the hosting server: the sample puts the first there, the test the second.
const std::vector<std::string> kOnServer = {"5e1d00000000000000000000000000ec", "5e1d00000000000000000000000000cf"};

enum class Layout {
    PortalHostOnly,  // the hosting server's services on the portal's own host; the server answers nothing
    ServerListed,    // the portal lists its hosting server to the member
    ListingRefused,  // the portal refuses the member its servers
};

std::string host_name(const FakeRequest& r) { return r.host.substr(0, r.host.find(':')); }

std::string kind_name(TokenKind kind) {
    switch (kind) {
        case TokenKind::None: return "no token";
        case TokenKind::Portal: return "the portal token";
        case TokenKind::Server: return "a server token";
        case TokenKind::Unknown: break;
    }
    return "an unknown token";
}

bool signs_in(const FakeRequest& r) { return r.path.ends_with("/generateToken") && r.param("username").has_value(); }

// The third host's root for a claim: one root per near miss, each with a service of the member's.
std::string near_miss_root(std::size_t i) { return "/portal/near" + std::to_string(i); }

// The member's feature services from the sample organization, laid out as `layout` says, with the
// third host's near misses unless `near_misses` is false.
nlohmann::json member_org(Layout layout, bool near_misses = true) {
    auto org = nlohmann::json::parse(read_file(source_dir() / "examples" / "sample-org.json"));
    nlohmann::json kept = nlohmann::json::array();
    for (auto& item : org.at("items")) {
        if (item.value("owner", "") != kMember || item.value("type", "") != "Feature Service") continue;
        item.erase("first_attempt_fault");
        item.erase("related");
        const std::string url = item.at("url");
        const auto path = url.substr(url.find("/server/rest/services/"));
        const bool on_server =
            layout != Layout::PortalHostOnly && std::find(kOnServer.begin(), kOnServer.end(), item["id"]) != kOnServer.end();
        item["url"] = (on_server ? std::string("{portal:") + kServerHost + "}" : std::string("{portal}")) + path;
        kept.push_back(item);
    }
    if (layout == Layout::PortalHostOnly) {
        org["servers"] = nlohmann::json::array();
        org["server_hosts"] = nlohmann::json::array();
    }
    const auto& claims = claims_not_the_portal();
    for (std::size_t i = 0; near_misses && i < claims.size(); ++i) {
        const auto& claim = claims[i];
        org["server_hosts"].push_back(
            {{"host", kThirdHost},
             {"root", near_miss_root(i)},
             {"owningSystemUrl", claim.owning_system_url ? nlohmann::json(*claim.owning_system_url) : nlohmann::json(nullptr)},
             {"federated", false}});
        const std::string name = "Near_Miss_" + std::to_string(i);
        kept.push_back({{"id", "a1b2000000000000000000000000000" + std::to_string(i)},
                        {"created", 1611532800000},
                        {"modified", 1625616000000},
                        {"title", std::string("Near miss: ") + claim.name},
                        {"type", "Feature Service"},
                        {"owner", kMember},
                        {"access", "org"},
                        {"url", std::string("{portal:") + kThirdHost + "}/near" + std::to_string(i) + "/rest/services/Hosted/" +
                                    name + "/FeatureServer"},
                        {"service",
                         {{"capabilities", "Query,Extract"},
                          {"syncEnabled", false},
                          {"layers", {{{"id", 0}, {"name", name}, {"count", 12}, {"table_name", "near_miss"}}}}}},
                        {"typeKeywords",
                         {"ArcGIS Server", "Data", "Feature Access", "Feature Service", "Service", "Hosted Service"}},
                        {"file_size", 40000}});
    }
    org["items"] = kept;
    return org;
}

// What one run left that the rows compare.
struct Outcome {
    std::size_t sign_ins = 0;
    std::map<std::string, std::string> definitions;  // file name -> bytes
};

// The run signs in as the member; its settings are the scheduled run's own (its time limits
// follow the configured `timeout_minutes`).
void as_member(World& world) {
    world.config().username = kMember;
    world.config().password = Secret(kMemberPassword);
}

// Item Export refused to the member, as to one without the privilege to export.
void refuse_item_export(World& world) {
    std::vector<Fault> unavailable(
        500, Fault::envelope(403, "You do not have permissions to access this resource or perform this operation."));
    world.portal().script(R"(/sharing/rest/content/users/[^/]+/export$)", unavailable);
}

// The run's backup folder and its Inventory's results by id; an empty folder when the run did not
// leave one (the failure is recorded).
struct Ran {
    fs::path dir;
    std::map<std::string, std::string> results;
};
Ran run_and_read(World& world) {
    world.run();
    world.wait_for_cleanups(60);
    Ran ran;
    if (world.raised() || world.backup_dir().empty()) {
        ADD_FAILURE() << "the run left no backup: " << world.console();
        return ran;
    }
    ran.dir = world.backup_dir();
    for (const auto& [id, result] : inventory(ran.dir / "Inventory.csv")) ran.results[id] = result;
    return ran;
}

TEST(MemberOnFederatedServer, HostingServerTakesOnlyItsOwnTokenAndNearMissesNone) {
    struct Case {
        const char* name;
        Layout layout;
        TokenKind at_server;  // the token the hosting server's services see
        bool no_server_token = false;  // the exchange always answers 498, and Item Export is unavailable
    };
    const Case cases[] = {
        {"the hosting server's services on the portal's host", Layout::PortalHostOnly, TokenKind::None},
        {"the portal lists its server to the member", Layout::ServerListed, TokenKind::Portal},
        {"the portal refuses the member its servers", Layout::ListingRefused, TokenKind::Server},
        {"the portal issues no server token", Layout::ListingRefused, TokenKind::None, true},
    };
    std::map<std::string, Outcome> outcomes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(member_org(c.layout), "");
        as_member(world);
        if (c.layout == Layout::ServerListed)
            world.portal().with_org([](FakeOrg& org) { org.servers_listed_to_members = true; });
        if (c.no_server_token) {
            world.portal().fail_server_tokens(Fault::invalid_token(), -1);
            refuse_item_export(world);
        }
        auto [dir, results] = run_and_read(world);
        if (dir.empty()) continue;

        // The services the test put on the hosting server: backed up, with their definition and
        // layer details.
        auto& outcome = outcomes[c.name];

        const std::string no_token = std::string("token withheld from ") + kServerHost +
                                     ": the portal issued no server token (error 498: Invalid token.)";
        for (const auto& id : kOnServer) {
            SCOPED_TRACE(id);
            if (c.no_server_token) {
                EXPECT_EQ(results[id], "Backup error - " + no_token);
                continue;
            }
            EXPECT_EQ(results[id], "Success");
            for (const char* kind : {"_def.json", "_details.json"}) {
                std::string found;
                for (const auto& file : files_under(dir / "Feature Service" / "Definitions"))
                    if (file.filename().string().ends_with(id + kind)) found = file.filename().string();
                if (found.empty()) {
                    ADD_FAILURE() << kind << " not written";
                    continue;
                }
                outcome.definitions[found] = read_file(dir / "Feature Service" / "Definitions" / found);
            }
        }

        // The third host's services: their results say why, and the report names the host once.
        const std::string withheld = std::string("token withheld from ") + kThirdHost + ": not a server federated with the portal";
        for (std::size_t i = 0; i < claims_not_the_portal().size(); ++i) {
            const std::string id = "a1b2000000000000000000000000000" + std::to_string(i);
            EXPECT_NE(results[id].find(withheld), std::string::npos) << id << ": " << results[id];
        }
        const std::string report = read_file(dir / "Results.txt");
        const auto section = report.find("TOKEN WITHHELD FROM THESE HOSTS\n");
        ASSERT_NE(section, std::string::npos) << report;
        const std::string third_line = std::string("\n  ") + kThirdHost + ": not a server federated with the portal\n";
        EXPECT_EQ(report.find(third_line), report.rfind(third_line));
        EXPECT_NE(report.find(third_line, section), std::string::npos) << report;
        const std::string server_line = std::string("\n  ") + kServerHost + ": ";
        EXPECT_EQ(report.find(server_line, section) != std::string::npos, c.no_server_token) << report;
        if (c.no_server_token) {
            EXPECT_NE(report.find(server_line + no_token.substr(no_token.find(": ") + 2) + "\n", section), std::string::npos)
                << report;
            EXPECT_NE(report.find(no_token), std::string::npos) << "the failed items name it too";
        }

        // Which token each host saw: rest/info and the third host none, the hosting server's
        // services the row's kind (a server token for that root only).
        const std::string server_root = world.portal().root_url(kServerHost) + "/portal/server";
        std::size_t server_calls = 0, server_info_reads = 0, exchanges = 0;
        std::map<std::string, std::size_t> near_miss_reads;  // root path -> rest/info reads
        std::vector<std::string> wrong;                       // requests that took another token
        for (const auto& r : world.portal().requests()) {
            outcome.sign_ins += signs_in(r) ? 1 : 0;
            exchanges += r.path.ends_with("/generateToken") && r.param("serverUrl") ? 1 : 0;
            const auto host = host_name(r);
            if (host != kServerHost && host != kThirdHost) continue;
            const bool info = r.path.ends_with("/rest/info");
            if (info && host == kThirdHost) ++near_miss_reads[r.path.substr(0, r.path.size() - 10)];
            if (info && host == kServerHost) ++server_info_reads;
            if (!info && host == kServerHost) ++server_calls;
            const TokenKind want = info || host == kThirdHost ? TokenKind::None : c.at_server;
            if (r.token_kind != want || (want == TokenKind::Server && r.token_root != server_root))
                wrong.push_back(r.method + " " + r.host + r.path + " took " + kind_name(r.token_kind) + " " + r.token_root);
        }
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " requests, the first: " << (wrong.empty() ? "" : wrong.front());
        EXPECT_EQ(server_calls > 0, c.layout != Layout::PortalHostOnly);
        // Only a server the portal did not list proves itself, once; only its token is exchanged for:
        // once, or its three tries when the portal never issues it (a fourth would need a renewed
        // portal token, and the run renews none).
        EXPECT_EQ(server_info_reads, c.layout == Layout::ListingRefused ? 1u : 0u);
        EXPECT_EQ(exchanges, c.layout != Layout::ListingRefused ? 0u : c.no_server_token ? 3u : 1u);
        EXPECT_EQ(world.portal().exchanges(), exchanges);
        std::map<std::string, std::size_t> each_once;
        for (std::size_t i = 0; i < claims_not_the_portal().size(); ++i) each_once[near_miss_root(i)] = 1;
        EXPECT_EQ(near_miss_reads, each_once) << "every near miss's rest/info read once";

        // No host's refusal renews the portal token: one sign-in, the run's first.
        EXPECT_EQ(world.portal().sign_ins(), outcome.sign_ins);
        EXPECT_TRUE(world.log().find("Refreshing token [03]").empty())
            << world.log().find("Create token called from source").size() << " renewals asked";
        EXPECT_EQ(outcome.sign_ins, 1u) << "a sign-in storm; " << exchanges << " exchanges";
    }

    // The definitions as when the listing is readable.
    EXPECT_EQ(outcomes[cases[2].name].definitions, outcomes[cases[1].name].definitions);
}

// One passing failure on the way to the hosting server's token costs the member's items nothing:
// the request that met it waits a few seconds for the second try, and every item is saved whole,
// with its definition and layer details and its counts verified, one sign-in, no renewal. When the
// failure lasts past the first minute, the items that went without meanwhile are done again once
// the server proves itself, and end the same.
TEST(MemberOnFederatedServer, APassingFailureCostsTheItemsNothing) {
    struct Case {
        const char* name;
        bool exchange_fails_twice = false;  // else once
        bool own_page_fails = false;        // the portal's own page fails once instead, the portal configured by another name
        bool item_export_refused = false;   // only the replica route can save the items
    };
    const Case cases[] = {
        {"the first exchange answers HTTP 500"},
        {"the first exchange answers HTTP 500, and only the replica route can save the items", false, false, true},
        {"configured by another of its names, the portal's own page answers HTTP 503 once", false, true},
        {"the exchange answers HTTP 500 twice: the items that went without are done again", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(member_org(Layout::ListingRefused, false), "");
        as_member(world);
        if (c.own_page_fails) {
            // The servers name the portal as it names itself (its 127.0.0.1 address); the run is
            // configured by another of its names.
            world.config().portal_url = world.portal().base_url("localhost");
            world.portal().script(R"(^/portal/sharing/rest/info$)", {Fault::status(503)});
        } else {
            world.portal().fail_server_tokens(Fault::status(500), c.exchange_fails_twice ? 2 : 1);
        }
        if (c.item_export_refused) refuse_item_export(world);
        auto [dir, results] = run_and_read(world);
        if (dir.empty()) continue;
        for (const auto& id : kOnServer) {
            SCOPED_TRACE(id);
            EXPECT_EQ(results[id], "Success") << "saved whole, its counts verified";
            for (const char* kind : {"_def.json", "_details.json"}) {
                bool found = false;
                for (const auto& file : files_under(dir / "Feature Service" / "Definitions"))
                    found = found || file.filename().string().ends_with(id + kind);
                EXPECT_TRUE(found) << kind << " not written";
            }
        }
        for (const auto& [id, result] : results) EXPECT_EQ(result.find("token withheld"), std::string::npos) << id;

        std::size_t sign_ins = 0, exchanges = 0, item_exports = 0;
        for (const auto& r : world.portal().requests()) {
            sign_ins += signs_in(r) ? 1 : 0;
            exchanges += r.path.ends_with("/generateToken") && r.param("serverUrl") ? 1 : 0;
            item_exports += r.path.ends_with("/export") && r.method == "POST" ? 1 : 0;
        }
        EXPECT_TRUE(world.log().find("Refreshing token [03]").empty()) << "no renewal of the portal token";
        const std::string report = read_file(dir / "Results.txt");
        const std::string server_line = std::string("\n  ") + kServerHost + ": ";
        // One sign-in, and none renews the portal token; the exchanges the failure needs.
        EXPECT_EQ(sign_ins, 1u);
        if (c.exchange_fails_twice) {
            EXPECT_EQ(exchanges, 3u) << "three tries, the third proving the server";
            EXPECT_NE(report.find(server_line + "a server token was issued later, at "), std::string::npos) << report;
        } else {
            EXPECT_EQ(exchanges, c.own_page_fails ? 1u : 2u);
            EXPECT_EQ(report.find("TOKEN WITHHELD FROM THESE HOSTS"), std::string::npos)
                << "no request went without a token";
        }
        if (c.item_export_refused) {
            EXPECT_GT(item_exports, 0u) << "Item Export was asked and refused: the replica route saved the items";
        }
    }
}

}  // namespace
}  // namespace vellumir::testing::e2e
