// The capability ledger's pieces: token sets, the definition read and the admin update with their
// one token renewal, and the lease operations.
#include "export/export_fixture.hpp"

#include "companions/runtime/clock.hpp"

namespace vellumir::export_::testing {
namespace {

using detail::_capability_tokens;

// The result is a set, so order and repeats do not count: "Query,Extract,Query" gives two tokens.
// Null, empty text and text of only commas and blanks all give the empty set, so a service without
// capabilities needs no special case.
TEST(CapabilityTokens, SplitTrimAndKeepLetterCase) {
    struct Case {
        json value;
        std::set<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {nullptr, {}},
        {"", {}},
        {" , ,, ", {}},
        {" Query , ,Extract ", {"Query", "Extract"}},
        {"Query,Extract,Query", {"Query", "Extract"}},
        {"extract", {"extract"}},
    };
    for (const auto& c : cases) EXPECT_EQ(_capability_tokens(c.value), c.tokens) << c.value.dump();
    EXPECT_NE(_capability_tokens("extract"), _capability_tokens("Extract"));
}

// Two changes make the address: "admin" goes in between "rest" and "services", and
// "updateDefinition" is added at the end.
TEST(AdminUpdateUrl, EveryServicePathBecomesItsAdminUpdate) {
    EXPECT_EQ(detail::_admin_update_url("https://h/server/rest/services/A/FeatureServer"),
              "https://h/server/rest/admin/services/A/FeatureServer/updateDefinition");
}

// ---- the definition read ----

struct ReadCase {
    const char* name;
    std::vector<Fault> faults;  // on the service's root
    bool expired_token;         // the run's token has expired before the read
    const char* error;          // what the read raises; empty: it answers the definition
    // Includes the repeat after a refused token, so 2 is the most any row may reach.
    std::size_t reads;
    // Differs from the number of repeats. A scripted 498 while the run's token is still valid
    // leads to a second read with no generateToken request; only the token that has really expired
    // costs one.
    std::size_t renewals;  // new tokens from generateToken
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class DefinitionRead : public ::testing::TestWithParam<ReadCase> {};

// Covers both endings in one body: a definition returned, or an exception whose text is compared.
// The request counts are checked after either, which shows that errors other than a refused token
// are not tried again.
TEST_P(DefinitionRead, RenewsTheTokenOnceAndJudgesTheAnswer) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedFakeClock clock;
    run.add_service("Hosted/Parcels", "Query");
    // Expires the token on the portal's side only. The run still holds it and learns of the expiry
    // from the first refused read.
    if (c.expired_token) run.online->expire_token(run.state->global_token.get());
    if (!c.faults.empty()) run.online->script(run.read_path("Hosted/Parcels"), c.faults);
    // Saved before the call, since a renewal replaces the token in the run's state and the first
    // request could no longer be compared.
    const auto first_token = run.state->global_token.get();
    try {
        const auto definition = detail::_service_definition(run.state, run.service_url("Hosted/Parcels"));
        // Getting this far is right only for rows without an expected error; any other row fails
        // here and shows the answer.
        EXPECT_STREQ(c.error, "") << "answered " << definition.dump();
        EXPECT_EQ(definition.value("capabilities", ""), "Query");
    } catch (const std::exception& e) {
        EXPECT_TRUE(contains(e.what(), c.error)) << e.what();
        // The exception's text may quote the portal's answer, but must not carry the run's token.
        EXPECT_FALSE(contains(e.what(), run.state->global_token.get()));
    }
    const auto reads = run.reads("Hosted/Parcels");
    ASSERT_EQ(reads.size(), c.reads);
    EXPECT_EQ(reads.front().token, first_token);
    EXPECT_EQ(reads.back().token, run.state->global_token.get()) << "each attempt reads the token anew";
    EXPECT_EQ(reads.back().param("f"), "json");
    EXPECT_EQ(run.online->requests("generateToken").size(), c.renewals);
}

// Two refusals in a row end as an error after the second read, so the renewal cannot loop. An
// error envelope inside HTTP 200, and JSON that is not an object, are refused after a single read,
// while HTML fails earlier, in the parser.
INSTANTIATE_TEST_SUITE_P(
    Answers, DefinitionRead,
    ::testing::Values(ReadCase{"plain", {}, false, "", 1, 0},
                      ReadCase{"expired_token_renewed_once", {}, true, "", 2, 1},
                      ReadCase{"http_498_then_answer",
                               {Fault::status(498).body(R"({"error": {"code": 498, "message": "Invalid token."}})")},
                               false,
                               "",
                               2,
                               0},
                      ReadCase{"code_498_twice",
                               {Fault::invalid_token(), Fault::invalid_token()},
                               false,
                               "service definition read returned an error: ",
                               2,
                               0},
                      ReadCase{"error_400_in_http_200",
                               {Fault::envelope(400, "Invalid URL")},
                               false,
                               "service definition read returned an error: {\"error\": {\"code\": 400",
                               1,
                               0},
                      ReadCase{"json_list",
                               {Fault::status(200).body("[1, 2]")},
                               false,
                               "service definition read returned an error: [1, 2]",
                               1,
                               0},
                      ReadCase{
                          "html", {Fault::status(200).body("<html>maintenance</html>")}, false, "parse error", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the admin update ----

TEST(CapabilityUpdate, PostsTheFormInOrderAndReturnsErrorAnswers) {
    ExportRun run;
    run.add_service("Hosted/Parcels", "Query");
    run.online->script(run.update_path("Hosted/Parcels"), {Fault::envelope(400, "Bad capabilities")});
    // Unlike the definition read, the update hands an error envelope back to its caller, which
    // needs the portal's text for its status. Only an answer that cannot be parsed is raised.
    const auto answer = detail::_capability_update(run.state, run.service_url("Hosted/Parcels"), "Query,Extract");
    EXPECT_EQ(detail::error_code(answer), 400);
    const auto posts = run.updates("Hosted/Parcels");
    ASSERT_EQ(posts.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [k, v] : posts[0].params) names.push_back(k);
    // Compared as a list, so the order of the form fields counts as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"updateDefinition", "f", "async", "token"}));
    EXPECT_EQ(json::parse(*posts[0].param("updateDefinition")), (json{{"capabilities", "Query,Extract"}}));
    EXPECT_EQ(posts[0].param("async"), "false");
    EXPECT_EQ(posts[0].token, run.state->global_token.get());
    EXPECT_EQ(run.caps.definition("Hosted/Parcels")["capabilities"], "Query") << "a refused update changes nothing";
}

// An answer that is not JSON says nothing about whether the update was applied, so it is raised
// instead of returned. Before that it is logged exactly once, with address and HTTP status, as the
// parser's exception knows neither.
TEST(CapabilityUpdate, AnHtmlAnswerIsReportedOnceAndRaised) {
    ExportRun run;
    ScopedLogCapture logs;
    run.add_service("Hosted/Parcels", "Query");
    run.online->script(run.update_path("Hosted/Parcels"), {Fault::status(502)});
    EXPECT_THROW(detail::_capability_update(run.state, run.service_url("Hosted/Parcels"), "Query,Extract"),
                 json::parse_error);
    const auto reports = logs->find("HTTP failure [capability_update:non_json]");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(contains(reports[0], "/rest/admin/services/Hosted/Parcels/FeatureServer/updateDefinition"))
        << reports[0];
    EXPECT_TRUE(contains(reports[0], "status=502")) << reports[0];
}

TEST(CapabilityUpdate, AnExpiredTokenIsRenewedOnceThenTheAnswerReturned) {
    ExportRun run;
    ScopedFakeClock clock;
    run.add_service("Hosted/Parcels", "Query");
    // Kept to prove that the first post used the expired token and the second a different one.
    const auto old_token = run.state->global_token.get();
    run.online->expire_token(old_token);
    const auto answer = detail::_capability_update(run.state, run.service_url("Hosted/Parcels"), "Query,Extract");
    // The caller sees only the second answer; the refusal in between does not show.
    EXPECT_EQ(answer, (json{{"success", true}}));
    const auto posts = run.updates("Hosted/Parcels");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].token, old_token);
    EXPECT_NE(posts[1].token, old_token);
    EXPECT_EQ(posts[1].token, run.state->global_token.get());
}

// ---- leases ----

TEST(Leases, TouchRenewsTheLeaseAndSetsOnlyWhatItIsGiven) {
    ExportRun run;
    ScopedFakeClock clock;
    // An entry that is a bare string and not an object. It is there to show that touching it
    // neither fails nor rewrites it.
    run.put_record("legacy", "Query");
    auto record = run.record("Hosted/Parcels", "Query", "Query,Extract");
    // The applied fields start as null and the due flag as true, so each later change can be
    // traced to the touch that made it.
    record["applied_capabilities"] = nullptr;
    record["applied_sync_enabled"] = nullptr;
    record["restore_due"] = true;
    run.put_record("item1", record);
    clock->advance(10);

    detail::_touch_capability_record(run.state, "item1");
    auto entry = *run.ledger_entry("item1");
    // The lease counts from the time of the touch: the clock has moved on by 10, so the end is 10
    // plus the lease length, not the old end prolonged.
    EXPECT_DOUBLE_EQ(entry["lease_until"].get<double>(), 10 + CAPABILITY_MUTATION_LEASE_SECONDS);
    EXPECT_TRUE(entry["restore_due"].get<bool>()) << "no restore_due given: the flag stays";

    const json applied = {{"capabilities", "Query,Extract"}};  // no syncEnabled
    // Leaving restore_due out and passing false are different things: the first keeps the flag,
    // the second clears it. The definition is optional too, and one without syncEnabled is
    // recorded as false, not null.
    detail::_touch_capability_record(run.state, "item1", false, &applied);
    entry = *run.ledger_entry("item1");
    EXPECT_FALSE(entry["restore_due"].get<bool>()) << "an explicit false clears the flag";
    EXPECT_EQ(entry["applied_capabilities"], "Query,Extract");
    EXPECT_EQ(entry["applied_sync_enabled"], false);

    detail::_set_capability_mutation_in_progress(run.state, "item1", true);
    EXPECT_TRUE((*run.ledger_entry("item1"))["mutation_in_progress"].get<bool>());

    // Nothing happens for what is not a record of this ledger.
    touch_capability_change(run.state, "unknown");
    touch_capability_change(run.state, "legacy");
    EXPECT_EQ(*run.ledger_entry("legacy"), "Query");
    // Still the two entries put in above: touching an unknown item does not create one.
    EXPECT_EQ(run.ledger_size(), 2u);
}

}  // namespace
}  // namespace vellumir::export_::testing
