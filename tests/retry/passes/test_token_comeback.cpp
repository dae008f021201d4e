// Before the passes: items a step skipped only because their server's token check was still
// undecided have it done again once that server proves itself (its next try waited for), as if the
// failure had not happened: a saved item keeps its data and loses the verdict the failure gave it,
// an item not saved goes back to the start. Where the server never proves itself, or the run was
// cancelled, they keep what they had.

#include "retry/passes/passes_detail.hpp"

#include "companions/run/token_routing.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/verification/verification.hpp"
#include "retry/passes/passes_h1_fixture.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/gdb_zip.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

constexpr const char* kServerHost = "server.localhost";

FakeOrg org() {
    FakeOrg o;
    o.self = {{"id", "ORG1"}, {"name", "Test Org"}, {"isPortal", true}};
    o.users.push_back({.username = "admin", .password = "Adm1n-pa55", .role = "org_admin"});
    o.server_hosts.push_back({.host = kServerHost});
    return o;
}

// What pass 1 found of the put-back when it began: the ids on right_back_through, and of each
// item put back, what is left of its first outcome.
struct SeenByPass1 {
    bool ran = false;
    std::set<std::string> ids;
    std::set<std::string> left_over;  // "<id>: <what>" for any trace of the first outcome
    int item_no = -1;
    retry::PassTable table() {
        retry::PassTable t;
        for (std::size_t i = 0; i < retry::kPassCount; ++i)
            t.push_back([this, i](retry::RetryContext& ctx) {
                if (i != 0) return false;
                ran = true;
                auto& st = *ctx.state;
                item_no = st.item_no.load();
                std::lock_guard lock(st.threadLock);
                for (const auto& item : st.right_back_through) {
                    ids.insert(item.id);
                    const auto rec = st.item_registry->get(item.id);
                    if (rec->status() == ItemStatus::SUCCESS || rec->status() == ItemStatus::FAILED)
                        left_over.insert(item.id + ": its status");
                    if (rec->export_not_verified.load()) left_over.insert(item.id + ": not verified");
                    if (st.token_withheld_items.contains(item.id)) left_over.insert(item.id + ": the withheld reason");
                    if (st.token_skips.contains(item.id)) left_over.insert(item.id + ": the skip");
                    if (st.failure_reasons.contains(item.id)) left_over.insert(item.id + ": the failure reason");
                }
                return false;
            });
        return t;
    }
};

TEST(TokenComeback, ItemsThatWentWithoutGoBackOnceTheirServerProvesItself) {
    struct Case {
        const char* name;
        int exchange_failures;  // -1: always
        bool cancelled;
        bool put_back;
    };
    const Case cases[] = {
        {"proven at the third try", 2, false, true},
        {"never proven", -1, false, false},
        {"the run cancelled", 2, true, false},
    };
    FakePortal portal(org(), {.https = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        portal.clear_requests();
        portal.fail_server_tokens(Fault::status(500), c.exchange_failures);
        DriverRun run({make_item("a1", "Roads", "Feature Service"), make_item("b2", "Rails", "Feature Service"),
                       make_item("c3", "Plain", "Web Map")});
        auto& st = *run.state;
        st.session = std::make_shared<HttpSession>(4);
        st.session->set_ca_bundle((test_ca_dir() / "ca.pem").string());
        st.session->add_resolve(portal.resolve_entry("localhost"));
        st.session->add_resolve(portal.resolve_entry(kServerHost));
        st.is_agol = false;
        st.portal_url = portal.base_url("localhost");
        st.global_token.set(portal.issue_token("admin"));
        st.token_router->set_portal_servers(FederatedServers::unread());
        open_token_routes(st, st.portal_url);
        const std::string service = portal.root_url(kServerHost) + "/portal/server/rest/services/Roads/FeatureServer";

        // The first pass: both tries fail; a1 saved without its definition, b2 failed for good.
        ASSERT_EQ(choose_token(st, service).kind, TokenChoice::Kind::None);
        const auto reason = token_withheld_reason(st, service).value_or("(none)");
        harvest::_note_token_withheld(run.state, "a1", reason, service, "Roads_a1_def.json");
        harvest::_mark_item_success(run.state, make_item("a1", "Roads", "Feature Service"));
        harvest::_note_token_withheld(run.state, "b2", reason, service + "/0");
        harvest::_mark_item_failed(run.state, make_item("b2", "Rails", "Feature Service"), reason, {.is_final = true});
        harvest::_mark_item_success(run.state, make_item("c3", "Plain", "Web Map"));
        ASSERT_EQ(st.item_no.load(), 4);  // three outcomes after the first position
        ASSERT_TRUE(st.item_registry->get("a1")->export_not_verified.load());
        if (c.cancelled) st._cancelled.store(true);

        SeenByPass1 seen;
        const double before = clock->time();
        try {
            retry::run_retry_passes_with(run.state, run.config, run.csv_writer, run.csv_file, seen.table());
        } catch (const CancelledInterrupt&) {
        }
        if (c.put_back) {
            EXPECT_EQ(seen.ids, (std::set<std::string>{"b2"})) << "the item not saved goes through pass 1 again";
            EXPECT_TRUE(seen.left_over.empty()) << *seen.left_over.begin();
            EXPECT_EQ(seen.item_no, 3) << "counted again when it ends again";
            EXPECT_NEAR(clock->time() - before, TokenRouter::kThirdTry, 1.0) << "the third try waited for";
            // The saved item stays saved, without the verdict its server's refusal gave it.
            const auto a1 = st.item_registry->get("a1");
            EXPECT_EQ(a1->status(), ItemStatus::SUCCESS);
            EXPECT_FALSE(a1->export_not_verified.load());
            {
                std::lock_guard lock(st.threadLock);
                EXPECT_FALSE(st.token_withheld_items.contains("a1"));
                EXPECT_FALSE(st.token_skips.contains("a1"));
            }
            EXPECT_EQ(st.item_registry->get("c3")->status(), ItemStatus::SUCCESS);
            EXPECT_EQ(portal.exchanges(), 3u);
        } else {
            EXPECT_FALSE(seen.ran) << "nothing to retry: the passes are skipped";
            EXPECT_TRUE(st.item_registry->get("a1")->export_not_verified.load());
            EXPECT_EQ(st.item_registry->get("a1")->status(), ItemStatus::SUCCESS);
            EXPECT_EQ(st.item_registry->get("b2")->status(), ItemStatus::FAILED);
            std::lock_guard lock(st.threadLock);
            EXPECT_EQ(st.token_withheld_items["a1"], reason);
            EXPECT_EQ(st.token_skips["a1"].not_saved, std::vector<std::string>{"Roads_a1_def.json"});
            EXPECT_LE(portal.exchanges(), 3u);
        }
        if (c.cancelled) {
            EXPECT_LT(clock->time() - before, 1.0) << "a cancelled run waits for no try";
            EXPECT_EQ(portal.exchanges(), 2u);
        }
        portal.fail_server_tokens({}, 0);
    }
}

// A saved item whose server's token came late keeps its archive, loses the token's note, and has
// the check of its archive done again with the token: the emptiness of an empty one, the record
// count of another. The verdict follows what they answer; a cause of another kind noted on the
// item keeps its note.
TEST(TokenComeback, TheArchiveIsCheckedAgainAndOnlyTheTokensNoteGoes) {
    const std::string empty_unconfirmed =
        "the backup contains 0 records and the live service could not be read to confirm the service is empty";
    const std::string attachments_unconfirmed =
        "the exported attachment tables are empty and the live service could not be read to confirm the service has "
        "no attachments";
    struct Case {
        const char* name;
        bool empty_archive;              // else 3 rows
        std::int64_t live_rows;          // what the service's layer holds
        bool live_unreadable;            // every count of the layer fails
        std::string other;               // a cause noted before the token's, "" for none
        std::string after;               // the verdict after the comeback: its reason, "" verified
        bool confirmed_empty;
    };
    const Case cases[] = {
        {"an empty export of an empty service", true, 0, false, empty_unconfirmed, "", true},
        {"an empty export of a service with records", true, 4, false, empty_unconfirmed,
         "the backup contains 0 records but the live service reports features", false},
        {"an empty export of a service still unreadable", true, 0, true, empty_unconfirmed, empty_unconfirmed, false},
        {"an empty export noted for the token alone", true, 4, false, "",
         "the backup contains 0 records but the live service reports features", false},
        {"the count agrees, the attachments stay unconfirmed", false, 3, false, attachments_unconfirmed,
         attachments_unconfirmed, false},
        {"the count agrees with a count that failed before", false, 3, false,
         "the live service could not be read to compare record counts", "", false},
    };
    FakePortal portal(org(), {.https = true});
    FakeServices services(portal);
    TempDir archives("vellumir-comeback");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        portal.clear_requests();
        portal.fail_server_tokens(Fault::status(500), 2);
        const std::string service = portal.root_url(kServerHost) + "/portal/server/rest/services/Roads/FeatureServer";
        FakeService model;
        model.layers.push_back({.id = 0, .name = "Roads", .count = c.live_rows});
        if (c.live_unreadable)
            model.layers[0].count_answers = std::vector<nlohmann::json>(8, {{"error", {{"code", 500}, {"message", "Busy"}}}});
        portal.with_org([&](FakeOrg& o) {
            o.items.clear();
            o.items.push_back({.id = "a1", .title = "Roads", .type = "Feature Service", .owner = "admin", .url = service,
                               .access = "org", .service = model});
        });
        FakeService exported;
        exported.layers.push_back({.id = 0, .name = "Roads", .count = 3});
        const auto archive = archives.path() / (std::string(c.name) + ".zip");
        write_file(archive, fgdb_zip(exported, {.empty_rows = c.empty_archive}));

        auto item = make_item("a1", "Roads", "Feature Service");
        item.url = service;
        DriverRun run({item});
        auto& st = *run.state;
        st.session = std::make_shared<HttpSession>(4);
        st.session->set_ca_bundle((test_ca_dir() / "ca.pem").string());
        st.session->add_resolve(portal.resolve_entry("localhost"));
        st.session->add_resolve(portal.resolve_entry(kServerHost));
        st.is_agol = false;
        st.portal_url = portal.base_url("localhost");
        st.global_token.set(portal.issue_token("admin"));
        st.token_router->set_portal_servers(FederatedServers::unread());
        open_token_routes(st, st.portal_url);

        // The first pass: the archive saved while the server's token check was undecided.
        ASSERT_EQ(choose_token(st, service).kind, TokenChoice::Kind::None);
        if (!c.other.empty()) harvest::_set_not_verified(run.state, "a1", c.other);
        harvest::_note_token_withheld(run.state, "a1", token_withheld_reason(st, service).value_or("(none)"), service);
        harvest::_mark_item_success(run.state, item, {.download_path = archive.string(), .zip_validated = true});
        ASSERT_TRUE(st.item_registry->unverified_success_ids().contains("a1"));

        EXPECT_EQ(retry::_put_back_items_a_token_came_for(run.state, run.config), 0u) << "a saved item stays saved";

        const auto rec = st.item_registry->get("a1");
        EXPECT_EQ(rec->status(), ItemStatus::SUCCESS);
        EXPECT_EQ(rec->export_not_verified.load(), !c.after.empty());
        EXPECT_EQ(st.item_registry->unverified_success_ids().contains("a1"), !c.after.empty()) << "the exit status";
        EXPECT_EQ(rec->not_verified_reason(), c.after);
        const auto counts = portal.requests("/portal/server/rest/services/Roads/FeatureServer/0/query$");
        ASSERT_FALSE(counts.empty()) << "the archive's check is done again";
        EXPECT_FALSE(counts.back().token.empty()) << "with the token";
        std::lock_guard lock(st.threadLock);
        EXPECT_FALSE(st.token_withheld_items.contains("a1"));
        EXPECT_EQ(st.confirmed_empty_services.contains("a1"), c.confirmed_empty);
    }
    portal.fail_server_tokens({}, 0);
}

}  // namespace
}  // namespace vellumir::testing
