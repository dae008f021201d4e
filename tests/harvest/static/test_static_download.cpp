// The static download route against the fake portal over HTTPS, waits on the fake clock. The
// transfer itself is scripted per item where a case needs a given status word or file; the probe,
// the export-item status request and the item download go to the fake portal.

#include "harvest/static/static_download.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"
#include "harvest/harvest_fixture.hpp"
#include "harvest/routes.hpp"
#include "support/held_clock.hpp"
#include "support/small_drive.hpp"
#include "support/live_blocks.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/refusals.hpp"
#include "support/slow_archive.hpp"
#include "support/static_download_fakes.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vellumir::harvest {
namespace {

using testing::DataAnswer;
using testing::FakeItem;
using testing::HarvestRun;
using testing::ScopedLogCapture;
using testing::StaticDataFake;

// What the scripted transfer does for one item: the status word it answers and the bytes it
// leaves at the target (none: no file), or the error it raises.
struct Transfer {
    // An item with an entry in the script gets this word as the transfer's answer. The default
    // lets a case that gives an error alone leave the word out, since the error is raised before
    // the word would be returned.
    std::string status = "completed";
    // An empty string and no value differ: the first leaves a file of zero bytes at the target,
    // the second leaves no file there at all.
    std::optional<std::string> bytes;
    std::optional<std::errc> error;
};

// Everything one route call needs: fake clock, captured logs, a run on the fake portal, a
// directory of its own and a scripted transfer. The clock and the log capture are declared before
// the run, so they are in place while it is built and outlast it when it is destroyed. Only one
// instance should exist at a time, because the transfer hook is set for the whole process.
struct StaticRun {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    HarvestRun run;
    StaticDataFake data{run.portal()};
    std::shared_ptr<BackupConfig> config = std::make_shared<BackupConfig>();
    fs::path dir;
    // Shared rather than held by value because the installed transfer keeps its own copy of the
    // pointer. Tests can fill the map after construction and the transfer sees the entries, and a
    // route still at work on its own thread does not depend on this object's address.
    std::shared_ptr<std::map<std::string, Transfer>> transfers = std::make_shared<std::map<std::string, Transfer>>();
    std::shared_ptr<std::vector<std::string>> targets = std::make_shared<std::vector<std::string>>();

    StaticRun() {
        // The counter separates the runs within one process and the process id separates test
        // processes running side by side. A directory left by an earlier process that had the same
        // id is cleared before use.
        static int n = 0;
        dir = fs::temp_directory_path() / ("static-dl-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::remove_all(dir);
        fs::create_directories(dir);
        run.state->dirName = dir.string();
        auto script = transfers;
        auto seen = targets;
        // Installs the scripted transfer. The target path is noted first, so even a transfer that
        // raises an error is counted. An item without an entry goes to the real download engine;
        // otherwise an error comes before bytes, and bytes are written before the status word is
        // returned.
        set_static_transfer([script, seen](const StatePtr& state, const std::string& url, const std::string& path,
                                           const PortalItem& item) -> std::string {
            seen->push_back(path);
            auto it = script->find(item.id);
            if (it == script->end()) return download::download_with_resume(state, url, path, item);
            // Raised as a system_error with a generic error code, so that the route can tell a
            // full disk from another input or output error by the code and not by the text.
            if (it->second.error) throw std::system_error(std::make_error_code(*it->second.error), "scripted");
            if (it->second.bytes) {
                // The stream is a local of this block, so the file is closed and its bytes are on
                // disk before the status word goes back to the route, which then checks the file's
                // size and content.
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << *it->second.bytes;
            }
            return it->second.status;
        });
    }
    ~StaticRun() {
        // The hook is cleared before the directory goes, so that the next user of the route does
        // not get this run's script.
        set_static_transfer({});
        fs::remove_all(dir);
    }

    PortalItem add(const std::string& id, const std::string& title, const std::string& type) {
        auto item = run.add_item(FakeItem{.id = id, .title = title, .type = type, .owner = "admin"});
        // Both the raw description and the parsed field get a size of 2048. It must not be zero
        // here, because the route's last resort treats an item of size zero as an empty file and
        // skips it, which would hide the retries under test.
        item.raw = ItemJson(nlohmann::json{{"id", id}, {"title", title}, {"type", type}, {"size", 2048}});
        item.size = 2048;
        return item;
    }
    RouteAnswer call(const PortalItem& item, int turn = 1) {
        return static_download_route(run.state, config, item, "", turn);
    }
    fs::path folder(const PortalItem& item) const { return build_export_path(*run.state, *config, item); }
    // The item's files, detail files aside, by name.
    std::set<std::string> files(const PortalItem& item) const {
        std::set<std::string> out;
        // With an error code, listing a folder that was never created yields an empty set instead
        // of an exception. Cases that expect no files rely on this, as the route may end before it
        // makes the folder.
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder(item), ec))
            if (e.is_regular_file()) out.insert(e.path().filename().string());
        return out;
    }
    template <class List>
    static bool queued(const List& list, const std::string& id) {
        return std::any_of(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == id; });
    }
    // Reads both retry lists under one lock, so the answer describes a single moment. An item
    // found in both gives "both", a word none of the cases expects, so being queued twice in this
    // way fails the comparison.
    std::string queue_of(const std::string& id) {
        std::lock_guard lock(run.state->threadLock);
        const bool r = queued(run.state->retry_items, id), p = queued(run.state->permission_retry_items, id);
        return r && p ? "both" : r ? "retry" : p ? "permission" : "none";
    }
    ItemStatus status(const std::string& id) const { return run.state->item_registry->get(id)->status(); }
    bool traced(const std::string& fragment) const { return logs->has(fragment); }
};

std::string lower(std::string s) {
    // The character passes through unsigned char because tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// These texts stand in for a download that reports success but whose body is an error or a pointer
// written by the portal. The route has to tell them from real files by their content.
const std::string kPermissionText = R"({"error":{"code":403,"message":"You do not have permissions to access this resource or perform this operation."}})";
const std::string kGoneText = R"({"error":{"code":400,"message":"Item does not exist or is inaccessible."}})";
const std::string kStub = R"({"exportItemId": "e1", "serviceItemId": "svc9"})";
const std::string kEnvelope = R"({"error":{"code":500,"message":"Unable to process request."}})";

// Two leading spaces and a doctype in capitals mean the page cannot be recognized by an exact
// match at the first byte. The padding adds 15 bytes a time to the 29 at the start until the size
// is reached, so a request for 4000 gives 4004 bytes.
std::string html_page(std::size_t size) {
    std::string page = "  <!DOCTYPE HTML><html><body>";
    while (page.size() < size) page += "sign in please ";
    return page;
}

// What one call must leave behind. An empty result means that the route gave no final answer; with
// status PENDING the item is then either queued for another attempt or, after a cancellation, left
// alone.
struct Expect {
    RouteAnswer result;
    std::string queue;          // "retry", "permission" or "none"
    ItemStatus status;
    std::string trace;          // a fragment of the item's last trace line
    std::set<std::string> files;  // left in the item folder; "F" = "<title>_<id><ext>", "FF" = "<title>__<id><ext>"
};

// Turns the short forms into names. With the stem "Field Notes" and the ending "i1.ipynb", "F"
// becomes "Field Notes_i1.ipynb" and "FF" becomes "Field Notes__i1.ipynb". A name that is neither
// passes through unchanged, for files whose ending differs from the rest of the table.
std::set<std::string> expand(const std::set<std::string>& names, const std::string& stem, const std::string& ext) {
    std::set<std::string> out;
    for (const auto& n : names) out.insert(n == "F" ? stem + "_" + ext : n == "FF" ? stem + "__" + ext : n);
    return out;
}

// Runs the route once and compares result, queue, registry status, trace and the files left
// (titled "Field Notes").
void call_and_check(StaticRun& r, const PortalItem& item, int turn, const Expect& e, const std::string& id_ext) {
    // The call comes first, since everything compared after it is a trace of that one call. The
    // whole set of files is compared, so a leftover temporary or rejected file fails the case as
    // well as a missing one.
    EXPECT_EQ(r.call(item, turn), e.result);
    EXPECT_EQ(r.queue_of(item.id), e.queue);
    EXPECT_EQ(r.status(item.id), e.status);
    EXPECT_TRUE(r.traced(e.trace)) << e.trace;
    EXPECT_EQ(r.files(item), expand(e.files, "Field Notes", id_ext));
}

// A transfer for a type that is fetched without a probe, with separate expectations for the first
// and a later turn. The client download's answer matters where the transfer reports "failed",
// because the route then tries that way too.
struct DirectCase {
    const char* name;
    const char* type;
    Transfer transfer;
    std::optional<DataAnswer> sdk;  // the item download's answer; none: 404
    Expect turn1, turn2;
};

// Covers the direct path for notebooks, GeoJSON files and file geodatabases. Most retryable
// findings queue the item on turn 1 and settle it as a failure on turn 2, but not all do: a small
// unusable file fails at once, while a large unusable or missing one is queued on either turn.
TEST(StaticDirect, EachFindingOnTheFirstAndALaterTurn) {
    const auto S = ItemStatus::SUCCESS, F = ItemStatus::FAILED, K = ItemStatus::SKIPPED, P = ItemStatus::PENDING;
    const std::string nb = R"({"cells": [], "nbformat": 4})";
    const std::string big_nb = "{\"cells\": [" + std::string(3000, ' ') + "]}";
    // The names of the kept files show which way a file came. A direct download ends under the
    // double underscore, "FF", while one from the client download keeps the single underscore,
    // "F". A small notebook or GeoJSON file counts as a success if its content is genuine, even if
    // that content mentions phrases used to recognize errors.
    const DirectCase cases[] = {
        {"permissions status", "Notebook", {"permissions", std::nullopt}, std::nullopt,
         {std::nullopt, "permission", P, "permissions error on static download", {}},
         {std::nullopt, "permission", P, "permissions error on static download", {}}},
        {"cancelled status", "Notebook", {"cancelled", std::nullopt}, std::nullopt,
         {std::nullopt, "none", P, "outcome=direct_cancelled", {}},
         {std::nullopt, "none", P, "outcome=direct_cancelled", {}}},
        {"failed, SDK file", "Notebook", {"failed", std::nullopt}, DataAnswer::named(nb, "nb.ipynb"),
         {"Success (SDK fallback)", "none", S, "outcome=sdk_fallback_success", {"F"}},
         {"Success (SDK fallback)", "none", S, "outcome=sdk_fallback_success", {"F"}}},
        {"failed, stub left by the transfer", "GeoJson", {"failed", kStub}, std::nullopt,
         {"Invalid item (export metadata stub)", "none", K, "outcome=export_metadata_stub", {"F"}},
         {"Invalid item (export metadata stub)", "none", K, "outcome=export_metadata_stub", {"F"}}},
        {"failed, SDK error body", "Notebook", {"failed", kEnvelope}, DataAnswer::file(kEnvelope, "application/json"),
         {std::nullopt, "retry", P, "outcome=direct_download_failed_retry", {}},
         {"Backup error", "none", F, "outcome=direct_download_failed_final", {}}},
        {"failed, no SDK file", "Notebook", {"failed", std::nullopt}, std::nullopt,
         {std::nullopt, "retry", P, "outcome=direct_download_failed_retry", {}},
         {"Backup error", "none", F, "outcome=direct_download_failed_final", {}}},
        {"small permission text", "Notebook", {"completed", kPermissionText}, std::nullopt,
         {std::nullopt, "retry", P, "outcome=permissions_error_retry", {}},
         {std::nullopt, "permission", P, "small file permissions content", {}}},
        {"portal directory page", "GeoJson", {"completed", "<html><title>ArcGIS Portal Directory</title> does not exist"},
         std::nullopt, {std::nullopt, "retry", P, "outcome=permissions_error_retry", {}},
         {std::nullopt, "permission", P, "small file permissions content", {}}},
        {"item gone", "Notebook", {"completed", kGoneText}, std::nullopt,
         {"Backup error - item does not exist or is inaccessible", "none", F, "outcome=item_does_not_exist", {}},
         {"Backup error - item does not exist or is inaccessible", "none", F, "outcome=item_does_not_exist", {}}},
        {"error envelope", "GeoJson", {"completed", kEnvelope}, std::nullopt,
         {std::nullopt, "retry", P, "outcome=error_body_retry", {}},
         {"Backup error - server returned an error response", "none", F, "outcome=error_body_final", {}}},
        {"empty file", "GeoJson", {"completed", ""}, std::nullopt,
         {"Invalid file", "none", F, "outcome=invalid_zip_small_file_final", {}},
         {"Invalid file", "none", F, "outcome=invalid_zip_small_file_final", {}}},
        {"small FGDB not a zip", "File Geodatabase", {"completed", "PK not really"}, std::nullopt,
         {"Invalid file", "none", F, "outcome=invalid_zip_small_file_final", {}},
         {"Invalid file", "none", F, "outcome=invalid_zip_small_file_final", {}}},
        {"large HTML notebook", "Notebook", {"completed", html_page(4000)}, std::nullopt,
         {std::nullopt, "retry", P, "outcome=invalid_zip_large_file_retry", {}},
         {std::nullopt, "retry", P, "outcome=invalid_zip_large_file_retry", {}}},
        {"large corrupt FGDB zip", "File Geodatabase", {"completed", "PK\x03\x04" + std::string(3000, 'x')}, std::nullopt,
         {std::nullopt, "retry", P, "outcome=invalid_zip_large_file_retry", {}},
         {std::nullopt, "retry", P, "outcome=invalid_zip_large_file_retry", {}}},
        {"completed without a file", "Notebook", {"completed", std::nullopt}, std::nullopt,
         {std::nullopt, "retry", P, "outcome=invalid_zip_large_file_retry", {}},
         {std::nullopt, "retry", P, "outcome=invalid_zip_large_file_retry", {}}},
        {"small notebook", "Notebook", {"completed", nb}, std::nullopt,
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}},
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}}},
        {"genuine small file naming the phrases", "GeoJson",
         {"completed", R"({"type": "FeatureCollection", "name": "does not exist exportItemId", "features": []})"},
         std::nullopt, {"Success", "none", S, "outcome=direct_download_success", {"FF"}},
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}}},
        {"large FGDB archive", "File Geodatabase", {"completed", testing::small_zip("a.gdb/a", std::string(3000, 'r'))},
         std::nullopt, {"Success", "none", S, "outcome=direct_download_success", {"FF"}},
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}}},
        // A type in another letter case is the same type, with the same direct download.
        {"small notebook, its type in lower case", "notebook", {"completed", nb}, std::nullopt,
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}},
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}}},
        {"large FGDB archive, its type in capitals", "FILE GEODATABASE",
         {"completed", testing::small_zip("a.gdb/a", std::string(3000, 'r'))}, std::nullopt,
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}},
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}}},
    };
    for (const auto& c : cases) {
        for (int turn : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " turn " + std::to_string(turn));
            // Each turn gets its own run. Turn 2 here means a first call told that it is a later
            // attempt, not a second call after turn 1, so no queue entry or file from turn 1 can
            // influence it.
            StaticRun r;
            const auto item = r.add("i1", "Field Notes", c.type);
            (*r.transfers)["i1"] = c.transfer;
            // The client download is given a 404 unless the case says otherwise, so that this
            // fallback cannot rescue a case that is meant to fail.
            if (c.sdk) r.data.set_sdk("i1", *c.sdk);
            else r.data.set_sdk("i1", DataAnswer{.status = 404, .body = "gone"});
            const std::string type = c.type;
            // The expected ending follows the item type without regard to letter case, as the
            // route must: "notebook" still gives ".ipynb" and "FILE GEODATABASE" still gives
            // ".zip".
            const std::string ext = same_item_type(type, "Notebook") ? ".ipynb"
                                    : same_item_type(type, "GeoJson") ? ".geojson"
                                                                       : ".zip";
            call_and_check(r, item, turn, turn == 1 ? c.turn1 : c.turn2, "i1" + ext);
        }
    }
}

// For types that are probed before the download. A case without a transfer must end at the probe;
// if the route went on, the real engine would run, as the script has no entry for the item.
struct GeneralCase {
    const char* name;
    const char* type;
    DataAnswer probe;
    std::optional<Transfer> transfer;
    Expect turn1, turn2;
};

// The probe decides first: no file and an unpublished form are skipped, an HTTP error is retried
// and later final. After a good probe the transfer's word and the file's content decide. A file of
// zero bytes stays on disk after either turn, whereas a sign-in page is removed.
TEST(StaticGeneral, ProbeAndDownloadOutcomesOnTheFirstAndALaterTurn) {
    const auto S = ItemStatus::SUCCESS, F = ItemStatus::FAILED, K = ItemStatus::SKIPPED, P = ItemStatus::PENDING;
    const auto pdf = DataAnswer::named("%PDF-1.4 body", "Report.pdf", "application/pdf");
    const GeneralCase cases[] = {
        {"no file", "PDF", DataAnswer::no_file(), std::nullopt,
         {"No associated file. This is expected for some items and is not an error.", "none", K,
          "outcome=no_associated_file", {}},
         {"No associated file. This is expected for some items and is not an error.", "none", K,
          "outcome=no_associated_file", {}}},
        {"unpublished form", "Form", DataAnswer::no_file(), std::nullopt,
         {"Unpublished Survey123 form", "none", K, "outcome=unpublished_form", {}},
         {"Unpublished Survey123 form", "none", K, "outcome=unpublished_form", {}}},
        {"probe 404", "PDF", DataAnswer{.status = 404, .body = "nope"}, std::nullopt,
         {std::nullopt, "retry", P, "outcome=http_error_retry", {}},
         {"Backup error", "none", F, "outcome=http_error_final", {}}},
        {"permissions", "PDF", pdf, Transfer{"permissions", std::nullopt},
         {std::nullopt, "permission", P, "permissions error on general static download", {}},
         {std::nullopt, "permission", P, "permissions error on general static download", {}}},
        {"cancelled", "PDF", pdf, Transfer{"cancelled", std::nullopt},
         {std::nullopt, "none", P, "outcome=cancelled", {}}, {std::nullopt, "none", P, "outcome=cancelled", {}}},
        {"failed", "PDF", pdf, Transfer{"failed", std::nullopt},
         {std::nullopt, "retry", P, "outcome=general_download_failed_retry", {}},
         {"Backup error", "none", F, "outcome=general_download_failed_final", {}}},
        {"zero bytes", "PDF", pdf, Transfer{"completed", ""},
         {std::nullopt, "retry", P, "outcome=zero_bytes_retry", {"F"}},
         {"Backup error", "none", F, "outcome=zero_bytes_final", {"F"}}},
        {"sign-in page", "PDF", pdf, Transfer{"completed", html_page(3000)},
         {std::nullopt, "retry", P, "outcome=html_interception_retry", {}},
         {"Backup error - server returned an HTML page", "none", F, "outcome=html_interception_final", {}}},
        {"a file", "PDF", pdf, Transfer{"completed", "%PDF-1.4 body"},
         {"Success", "none", S, "outcome=general_download_success", {"F"}},
         {"Success", "none", S, "outcome=general_download_success", {"F"}}},
        {"a JSON object without a pointer is the file", "Code Sample", DataAnswer::json({{"layers", 3}}),
         Transfer{"completed", R"({"layers": 3})"},
         {"Success", "none", S, "outcome=general_download_success", {"Field Notes_i1"}},
         {"Success", "none", S, "outcome=general_download_success", {"Field Notes_i1"}}},
    };
    for (const auto& c : cases) {
        for (int turn : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " turn " + std::to_string(turn));
            StaticRun r;
            const auto item = r.add("i1", "Field Notes", c.type);
            r.data.set("i1", c.probe);
            if (c.transfer) (*r.transfers)["i1"] = *c.transfer;
            // The ending ".pdf" serves the cases that use "F". The code sample gives its file name
            // in full, without an extension, and so is not affected by it.
            call_and_check(r, item, turn, turn == 1 ? c.turn1 : c.turn2, "i1.pdf");
        }
    }
}

// The probe refused twice with 429 or 503: neither refusal fails the item on any turn; each next
// attempt comes no sooner than the portal asked (the probe has no wait of its own), and the third
// answer saves the file.
class StaticRefusals : public ::testing::TestWithParam<testing::RefusalCase> {};

TEST_P(StaticRefusals, TheProbeIsAskedAgainAfterTheWaitAndTheFileSaved) {
    StaticRun r;
    const auto item = r.add("i1", "Field Notes", "PDF");
    r.data.set("i1", DataAnswer::named("%PDF-1.4 body", "Report.pdf", "application/pdf"));
    (*r.transfers)["i1"] = Transfer{"completed", "%PDF-1.4 body"};
    // Taken before the first request, as the starting point for checking that the attempts were
    // spaced the way the portal asked.
    const double start = wall_now();
    auto arrivals = std::make_shared<testing::Arrivals>();
    // The refusal is given twice and the arrival of each request is recorded, so the spacing is
    // judged by when the portal was asked and not by what the route says it waited.
    r.run.portal().script("/sharing/rest/content/items/i1/data", testing::refused(GetParam(), 2, arrivals));
    EXPECT_EQ(r.call(item, 1), std::nullopt);
    EXPECT_EQ(r.queue_of("i1"), "retry");
    // The early retry, then the retry pass: later turns, where any other failure is final.
    EXPECT_EQ(r.call(item, 2), std::nullopt);
    EXPECT_EQ(r.queue_of("i1"), "retry");
    EXPECT_EQ(r.status("i1"), ItemStatus::PENDING);
    EXPECT_EQ(r.call(item, 2), "Success");
    // Three arrivals mean two refusals and the one that passed. The count is asserted first
    // because the check of the waits reads this list.
    ASSERT_EQ(arrivals->times().size(), 3u);
    testing::expect_waited(GetParam(), arrivals->times(), 0, start);
    EXPECT_EQ(r.logs->find("outcome=http_refused_retry").size(), 2u);
}

// Runs the same test for each kind of refusal and uses the case's name as the test's suffix, so a
// failure shows at once which answer was not respected.
INSTANTIATE_TEST_SUITE_P(Static, StaticRefusals, ::testing::ValuesIn(testing::refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StaticGeneral, ANonSuccessfulProbeNamesItsStatusInTheFinalReason) {
    StaticRun r;
    const auto item = r.add("i1", "Minutes", "PDF");
    r.data.set("i1", DataAnswer{.status = 404, .body = "nope"});
    EXPECT_EQ(r.call(item, 2), "Backup error");
    // The answer stays the general "Backup error", while the status code goes into the item's
    // error message in the registry, where the cause can still be found after the run.
    EXPECT_EQ(r.run.state->item_registry->get("i1")->error_message(), "HTTP 404 error accessing item data");
    const auto console = r.run.console();
    EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const std::string& l) {
        return l == "[!] Minutes (PDF) could not be accessed. (item 1 of 0) [9821] \n";
    })) << ::testing::PrintToString(console);
}

// Names the portal supplies: the extension rule, and every file stays in its item folder.
TEST(StaticNames, DispositionNamesGiveSafeExtensionsInsideTheItemFolder) {
    struct Case {
        std::string disposition;
        std::string content_type;
        std::string file;
    };
    // The extension comes from the last dot of the served name and keeps its letter case, so
    // "Report.Final.PDF" gives ".PDF"; a bare "data" becomes ".data". If what follows the last dot
    // holds a slash, backslash or colon, or is 300 characters long, it is dropped and the content
    // type decides: "a./../../x" served as application/zip ends in ".zip".
    const Case cases[] = {
        {"attachment; filename=\"Report.Final.PDF\"", "application/pdf", "Field Notes_i1.PDF"},
        {"attachment; filename=\"data\"", "application/octet-stream", "Field Notes_i1.data"},
        {"attachment; filename=report.csv", "text/csv", "Field Notes_i1.csv"},
        {"attachment; filename=\"a./../../x\"", "application/zip", "Field Notes_i1.zip"},
        {"attachment; filename=\"x.p\\df\"", "application/pdf", "Field Notes_i1.pdf"},
        {"attachment; filename=\"x.pdf:evil\"", "image/png", "Field Notes_i1"},
        {"attachment; filename=\"x." + std::string(300, 'a') + "\"", "text/csv", "Field Notes_i1.csv"},
        // A header near the 100 KB a server may send: read without running out of stack.
        {"attachment; filename=\"" + std::string(60000, 'a') + ".pdf\"", "application/octet-stream",
         "Field Notes_i1.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition.substr(0, 60));
        StaticRun r;
        const auto item = r.add("i1", "Field Notes", "PDF");
        r.data.set("i1", DataAnswer::file("%PDF body", c.content_type, c.disposition));
        (*r.transfers)["i1"] = Transfer{"completed", "%PDF body"};
        EXPECT_EQ(r.call(item), "Success");
        EXPECT_EQ(r.files(item), std::set<std::string>{c.file});
        // Walks the whole run directory and not just the item's folder, so a file written beside
        // that folder is noticed. One level below the folder is accepted as well, for files kept
        // in a subfolder of their own.
        for (auto& e : fs::recursive_directory_iterator(r.dir)) {
            if (!e.is_regular_file()) continue;
            const auto parent = e.path().parent_path();
            EXPECT_TRUE(parent == r.folder(item) || parent.parent_path() == r.folder(item)) << e.path();
        }
    }
}

TEST(StaticNames, TheItemDownloadKeepsHostileNamesInsideItsFolder) {
    // Names that climb upwards, start at the root, consist of dots alone, use backslashes or a
    // drive letter, are hidden, or are far longer than a file system accepts. All are sent as the
    // served file name.
    const std::string names[] = {"../../escape.zip", "/etc/x",  "..", "a/../../b.txt", "c:\\evil.txt", ".hidden",
                                 std::string(60000, 'n') + ".zip"};
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 60));
        StaticRun r;
        const auto item = r.add("i1", "Pack", "Code Sample");
        r.data.set_sdk("i1", DataAnswer::named("bytes", name));
        const auto folder = r.dir / "sdk";
        fs::create_directories(folder);
        const auto path = item_download(r.run.state, item, folder.string());
        ASSERT_TRUE(path);
        EXPECT_EQ(fs::path(*path).parent_path(), folder);
        std::size_t files = 0;
        // The walk starts one level above the target folder, so a file that climbed a single step
        // is found with the wrong parent. One that climbed further is not found at all and shows
        // as a count of 0 instead of 1.
        for (auto& e : fs::recursive_directory_iterator(r.dir))
            if (e.is_regular_file()) {
                ++files;
                EXPECT_EQ(e.path().parent_path(), folder) << e.path();
            }
        EXPECT_EQ(files, 1u);
        // The request must also identify itself with the agent string set aside for this kind of
        // download; the last entry is the one this call made.
        EXPECT_EQ(r.data.agents("i1").back(), kItemDownloadAgent);
    }
}

// The client-style download names its file as every route does and never lets one item's file
// take another's place: two servers' "data.csv", a name equal to another item's backup.
TEST(StaticItemDownload, EachItemGetsItsOwnFileWhateverTheServerCallsIt) {
    struct Case {
        const char* name;
        DataAnswer answer;
        std::string file;  // the name the second item's file gets
    };
    // In none of the cases does the served base name survive: the item's title and id make the
    // name, and just the extension is taken over. "Roads_i1.csv" served for the second item
    // therefore ends as "Rivers_i2.csv", and "notes.TXT" gives ".TXT" in its own letter case.
    const Case cases[] = {
        {"both served as data.csv", DataAnswer::named("second", "data.csv", "text/csv"), "Rivers_i2.csv"},
        {"named as the first item's backup", DataAnswer::named("second", "Roads_i1.csv"), "Rivers_i2.csv"},
        {"a bare disposition name", DataAnswer::file("second", "text/plain", "attachment; filename=notes.TXT"),
         "Rivers_i2.TXT"},
        {"no name but the content type", DataAnswer::file("second", "application/pdf"), "Rivers_i2.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StaticRun r;
        const auto roads = r.add("i1", "Roads", "CSV");
        const auto rivers = r.add("i2", "Rivers", "CSV");
        r.data.set_sdk("i1", DataAnswer::named("first", "data.csv", "text/csv"));
        r.data.set_sdk("i2", c.answer);
        const auto folder = r.dir / "CSV";
        fs::create_directories(folder);
        const auto first = item_download(r.run.state, roads, folder.string());
        const auto second = item_download(r.run.state, rivers, folder.string());
        ASSERT_TRUE(first && second);
        EXPECT_EQ(fs::path(*first).filename(), "Roads_i1.csv");
        EXPECT_EQ(fs::path(*second).filename(), c.file);
        // Both files are read back after both downloads, because an overwritten first file would
        // still exist under its name and only its content would give it away.
        EXPECT_EQ(testing::read_file(*first), "first");
        EXPECT_EQ(testing::read_file(*second), "second");
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"Roads_i1.csv", c.file}));
    }
}

// A transfer cut short leaves no file under the item's name and keeps the file an earlier
// attempt completed; the item's `name` gives the extension when the server gives none.
TEST(StaticItemDownload, OnlyAWholeTransferTakesTheItemsName) {
    StaticRun r;
    auto item = r.add("i1", "Roads", "Shapefile");
    // The server's answer here has neither a file name nor a telling content type, which leaves
    // the item's own name as the source of ".zip".
    item.raw.edit()["name"] = "roads.zip";
    const auto folder = r.dir / "Shapefile";
    fs::create_directories(folder);
    const std::string whole = testing::small_zip("roads.shp", "whole");
    r.data.set_sdk("i1", DataAnswer::file(whole, "application/octet-stream"));
    const auto path = item_download(r.run.state, item, folder.string());
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).filename(), "Roads_i1.zip");

    // The server breaks off after 1000 of 5000 bytes. The call must throw, and the archive from
    // the first download must still be there byte for byte, so the new body cannot have been
    // written over it directly.
    auto cut = DataAnswer::file(std::string(5000, 'x'), "application/octet-stream");
    cut.cut_after = 1000;
    r.data.set_sdk("i1", cut);
    EXPECT_THROW(item_download(r.run.state, item, folder.string()), std::exception);
    EXPECT_EQ(testing::read_file(*path), whole);
    std::set<std::string> names;
    // The directory listing includes names that start with a dot, so a hidden temporary file would
    // show up in this set too.
    for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"Roads_i1.zip"}) << "no part file is left";
}

// The item download streams as every download does. A file that arrives slowly but far above the
// rate floor ends soon after the run is cancelled or its route's time limit passes, and one below
// the floor ends by itself; so does the wait for a file another attempt holds. None leaves the
// item's file or a temporary one behind. The route ends a stopped download as it ends the engine's
// "cancelled" (nothing recorded or queued), and one below the floor as a failed one.
TEST(StaticItemDownload, ASlowFileEndsOnCancellationAtTheRouteTimeLimitAndBelowTheFloor) {
    enum class Stop { Cancel, TimeLimit, Floor };
    struct Case {
        const char* name;
        Stop stop;
        bool held;          // another attempt holds the item's file
        std::size_t piece;  // bytes the server sends every 20 ms
        RouteAnswer answer;
        ItemStatus status;
        const char* trace;
        const char* log;
    };
    // The rates are chosen around the floor of 1024 bytes a second. Pieces of 8 KB every 20 ms
    // make about 400 KB a second, so those transfers end through the stop alone; pieces of 16
    // bytes make at most 800 bytes a second and fall below the floor.
    const Case cases[] = {
        {"cancelled", Stop::Cancel, false, 8 << 10, std::nullopt, ItemStatus::PENDING, "outcome=direct_cancelled",
         "Download cancelled mid-stream: Field Notes (Notebook)"},
        {"route time limit", Stop::TimeLimit, false, 8 << 10, RouteAnswer("timeout"), ItemStatus::PENDING,
         "outcome=direct_cancelled", "Download cancelled mid-stream: Field Notes (Notebook)"},
        {"below the floor", Stop::Floor, false, 16, RouteAnswer("Backup error"), ItemStatus::FAILED,
         "outcome=direct_download_failed_final", "less than 1024 bytes a second for 0.25 s"},
        {"cancelled while the file is held", Stop::Cancel, true, 8 << 10, std::nullopt, ItemStatus::PENDING,
         "outcome=direct_cancelled", "Download cancelled while another attempt held its file: Field Notes"},
        {"route time limit while the file is held", Stop::TimeLimit, true, 8 << 10, RouteAnswer("timeout"),
         ItemStatus::PENDING, "outcome=direct_cancelled",
         "Download cancelled while another attempt held its file: Field Notes"},
    };
    // The floor applies to the whole process, so a small guard restores it when the test is left.
    // A failed ASSERT returns early and would skip a plain call at the end. The shorter window of
    // 0.25 seconds keeps the case quick.
    set_stream_rate_floor({1024, 0.25});
    struct RestoreFloor {
        ~RestoreFloor() { set_stream_rate_floor(kStreamRateFloor); }
    } restore_floor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StaticRun r;
        // The route's time limit passes when the test says so, however slowly the machine works.
        const auto clock = std::make_shared<testing::LimitClock>();
        // Remembers the clock that was current, which is the fake one installed by the run above,
        // and puts it back. Because this guard is declared after the run, it is destroyed first,
        // so the run then finds its own clock in place when it is taken down.
        struct RestoreClock {
            std::shared_ptr<Clock> previous;
            ~RestoreClock() { set_clock(previous); }
        } restore_clock{current_clock()};
        set_clock(clock);
        testing::SlowArchive file(testing::small_zip(), 1, c.piece);
        const auto item = r.add("i1", "Field Notes", "Notebook");
        (*r.transfers)["i1"] = Transfer{"failed"};  // the route falls back on the item download
        // The item's data address redirects to a separate slow server, so the pace of the body is
        // under the test's control while the rest of the portal answers normally.
        r.run.portal().add_route("GET", "/sharing/rest/content/items/i1/data",
                                 [url = file.url()](const testing::FakeRequest&) {
                                     return testing::FakeResponse::redirect(302, url);
                                 });
        r.run.state->timeout_limit = 600;
        // The path has to equal the one the route will choose, or the test would hold the lock of
        // a file that nobody wants. The slow server hands out a zip archive, hence the ".zip" for
        // a notebook.
        const auto target = (r.folder(item) / "Field Notes_i1.zip").string();
        std::optional<download::DownloadTargetLock> other;
        if (c.held) other.emplace(target, std::nullopt);

        std::optional<RouteAnswer> answer;
        // The route runs on a second thread because the test must cancel it, or let its time run
        // out, while the transfer is still going on.
        std::thread caller([&] {
            clock->own_this_thread();
            answer = download_static(r.run.state, r.config, item, "", 2);
        });
        // The stop is sent only once the download is known to be under way. For a held file that
        // means two users of the lock, the test and the route. Otherwise it means some bytes have
        // gone out: 32 KB for the large pieces, 64 bytes for the small ones. A stop sent earlier
        // would test the checks before the download instead.
        const bool under_way =
            c.held ? testing::poll_until([&] { return download::detail::_target_lock_users(target) == 2; },
                                         std::chrono::seconds(30))
                   : file.wait_for_bytes(std::min<std::size_t>(64 << 10, 4 * c.piece));
        if (c.stop == Stop::Cancel) r.run.state->_cancelled = true;
        if (c.stop == Stop::TimeLimit) clock->let_time_pass();
        const bool closed = file.wait_until_closed();
        // The test's own lock is given up only now, after the wait for the stop, so the route
        // cannot have ended because the file became free.
        other.reset();
        // The thread is joined before the first ASSERT. A failed ASSERT returns from the test, and
        // destroying a thread that is still joinable terminates the whole process.
        caller.join();
        ASSERT_TRUE(under_way) << r.logs->all();
        EXPECT_TRUE(closed) << "the file still streams";
        EXPECT_EQ(answer, std::optional<RouteAnswer>(c.answer));
        // Past its time limit the route still ends by itself, on its worker.
        EXPECT_TRUE(testing::poll_until([&] { return r.traced(c.trace); }, std::chrono::seconds(30))) << r.logs->all();
        EXPECT_TRUE(r.logs->any_contains(c.log)) << r.logs->all();
        EXPECT_EQ(r.status("i1"), c.status);
        EXPECT_EQ(r.queue_of("i1"), "none");
        EXPECT_TRUE(r.files(item).empty()) << "neither the item's file nor a temporary one is left";
    }
}

// The body is written under a hidden name of its own, created exclusively, and never under a name
// beside the item's: a file already at "<name>.part" (another's, or the item's own earlier file
// that the server then called ".part") is neither opened nor overwritten, and only the item's file
// is added.
TEST(StaticItemDownload, TheBodyNeverUsesAnotherFilesName) {
    struct Case {
        const char* name;
        DataAnswer answer;
        std::string present;  // a file in the folder before the download
        std::string file;     // the item's file
    };
    const Case cases[] = {
        {"a file beside the item's name", DataAnswer::named("new bytes", "roads.zip"), "Roads_i1.zip.part",
         "Roads_i1.zip"},
        {"the item's earlier file, now named without an extension",
         DataAnswer::file("new bytes", "application/octet-stream"), "Roads_i1.part", "Roads_i1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StaticRun r;
        const auto item = r.add("i1", "Roads", "Shapefile");
        const auto folder = r.dir / "Shapefile";
        fs::create_directories(folder);
        testing::write_file(folder / c.present, "kept bytes");
        r.data.set_sdk("i1", c.answer);
        const auto path = item_download(r.run.state, item, folder.string());
        ASSERT_TRUE(path);
        EXPECT_EQ(fs::path(*path).filename(), c.file);
        EXPECT_EQ(testing::read_file(*path), "new bytes");
        // Existence and content are both checked: the earlier file may be lost by being renamed
        // away as well as by being overwritten.
        EXPECT_TRUE(fs::exists(folder / c.present) && testing::read_file(folder / c.present) == "kept bytes")
            << "the file present before was overwritten or taken away";
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        // The full set shows that the download added one name and that its temporary file is gone.
        EXPECT_EQ(names, (std::set<std::string>{c.present, c.file}));
    }
}

// A drive that fills up during the item download raises the disk-full error and leaves neither the
// item's file nor a temporary one.
TEST(StaticItemDownload, AFullDriveRaisesTheDiskFullError) {
    StaticRun r;
    // Declared after the run, so it is destroyed before the run removes the directory that
    // contains the mount point. Where mounting is not possible the test is skipped, not failed.
    const vellumir::testing::SmallDrive small(r.dir / "small-drive", "1m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    r.run.state->dirName = small.path().string();
    const auto item = r.add("i1", "Roads", "Shapefile");
    const auto folder = small.path() / "Shapefile";
    fs::create_directories(folder);
    // The body of 3 MB cannot fit on the drive of 1 MB, so the write itself fails with a real
    // error from the operating system and not with a scripted one.
    r.data.set_sdk("i1", DataAnswer::named(std::string(3 << 20, 'r'), "roads.zip"));
    try {
        item_download(r.run.state, item, folder.string());
        // Reached if the download returned normally. An exception of another type is not caught
        // below and fails the test as well.
        ADD_FAILURE() << "the download went through";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(is_disk_full(e)) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(folder));
}

// The route's last resort after an error in its download steps: the client-style download into
// the item's folder under the item's own name, and what follows when it brings nothing usable.
TEST(StaticRoute, TheOuterFallbackOnTheFirstAndALaterTurn) {
    const auto S = ItemStatus::SUCCESS, F = ItemStatus::FAILED, K = ItemStatus::SKIPPED, P = ItemStatus::PENDING;
    const std::string nb = R"({"cells": [], "nbformat": 4})";
    struct Case {
        const char* name;
        DataAnswer sdk;
        std::int64_t size;  // the item's size as the portal reports it
        Expect turn1, turn2;
    };
    // The size of the item matters when nothing usable arrives. With 2048 bytes reported, a 404
    // leads to a retry and later to a failure; with 0 bytes the same 404 is read as an empty file
    // and the item is skipped on either turn.
    const Case cases[] = {
        {"a file under a server name", DataAnswer::named(nb, "nb.ipynb"), 2048,
         {"Success", "none", S, "outcome=sdk_fallback_success", {"F"}},
         {"Success", "none", S, "outcome=sdk_fallback_success", {"F"}}},
        {"no file", DataAnswer{.status = 404, .body = "gone"}, 2048,
         {std::nullopt, "retry", P, "outcome=sdk_exception_retry", {}},
         {"Backup error", "none", F, "outcome=sdk_exception_final", {}}},
        {"an error body", DataAnswer::file(kEnvelope, "application/json"), 2048,
         {std::nullopt, "retry", P, "outcome=sdk_exception_retry", {}},
         {"Backup error", "none", F, "outcome=sdk_exception_final", {}}},
        {"an empty item", DataAnswer{.status = 404, .body = "gone"}, 0,
         {"Empty file (excluded)", "none", K, "outcome=sdk_empty_file", {}},
         {"Empty file (excluded)", "none", K, "outcome=sdk_empty_file", {}}},
    };
    for (const auto& c : cases) {
        for (int turn : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " turn " + std::to_string(turn));
            StaticRun r;
            auto item = r.add("i1", "Field Notes", "Notebook");
            // The size is changed in the raw description and in the parsed field alike, so the
            // case holds whichever of the two is read.
            item.raw.edit()["size"] = c.size;
            item.size = c.size;
            (*r.transfers)["i1"] = Transfer{.error = std::errc::io_error};
            r.data.set_sdk("i1", c.sdk);
            call_and_check(r, item, turn, turn == 1 ? c.turn1 : c.turn2, "i1.ipynb");
            // Confirms that the result came by way of the outer fallback. The direct path has a
            // client download of its own, and its success could otherwise be mistaken for this
            // one.
            EXPECT_TRUE(r.logs->has("Attempting SDK export for Field Notes (Notebook)"));
        }
    }
}

// The general path returning without a decision (a transfer that answered none of its known
// words) ends in the fall-through: a retry first, then a final failure; no file is touched.
TEST(StaticRoute, TheFallThroughQueuesFirstThenFails) {
    for (int turn : {1, 2}) {
        SCOPED_TRACE(turn);
        StaticRun r;
        const auto item = r.add("i1", "Minutes", "PDF");
        r.data.set("i1", DataAnswer::named("%PDF body", "m.pdf", "application/pdf"));
        (*r.transfers)["i1"] = Transfer{"interrupted", "%PDF body"};
        {
            // The item is placed on the retry list beforehand, to show that the fall-through
            // appends without looking. The lock lives in a block of its own, so it is not held
            // while the route runs.
            std::lock_guard lock(r.run.state->threadLock);
            r.run.state->retry_items.push_back(item);
        }
        const auto result = r.call(item, turn);
        EXPECT_TRUE(r.logs->has_exact(logging::WARNING, "Fallthrough: file missing or empty for Minutes (save_path=unset)"));
        EXPECT_TRUE(r.traced("outcome=fallthrough_invalid_file"));
        EXPECT_EQ(r.files(item), std::set<std::string>{"Minutes_i1.pdf"}) << "the step deletes nothing";
        std::lock_guard lock(r.run.state->threadLock);
        const auto entries = std::count_if(r.run.state->retry_items.begin(), r.run.state->retry_items.end(),
                                           [](const PortalItem& p) { return p.id == "i1"; });
        // On turn 1 the list holds the entry from above and the new one, and the registry is left
        // open. On turn 2 the item is settled as failed, with a reason for the report stored under
        // its id.
        if (turn == 1) {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_EQ(entries, 2) << "appended again, without a test for the entry already there";
            EXPECT_EQ(r.status("i1"), ItemStatus::PENDING);
        } else {
            EXPECT_EQ(result, "Backup error");
            EXPECT_EQ(r.status("i1"), ItemStatus::FAILED);
            EXPECT_EQ(r.run.state->failure_reasons["i1"], "Server returned an invalid file (missing, empty, or corrupt)");
        }
    }
}

// A file item that is itself JSON (a GeoJSON file, say) may be far larger than any answer held in
// memory: the probe leaves it to the download instead of reading it whole.
TEST(StaticGeneral, AJsonFileIsLeftToTheDownloadNotReadByTheProbe) {
    StaticRun r;
    const auto item = r.add("i1", "Parcels", "Code Sample");
    // Eight megabytes of blanks between the brackets keep the text valid JSON, so the content type
    // and the first bytes both invite reading it as an answer.
    const std::string body = R"({"type": "FeatureCollection", "features": [)" + std::string(8 << 20, ' ') + "]}";
    r.data.set("i1", DataAnswer::file(body, "application/json"));
    (*r.transfers)["i1"] = Transfer{"completed", R"({"type": "FeatureCollection", "features": []})"};
    const long long held_before = testing::live_bytes;
    // The peak is reset to what is in use at this moment, so building the body above does not
    // count. The call may then add less than 2 MB, a quarter of the body, which rules out that the
    // probe read it whole.
    testing::peak_bytes = held_before;
    EXPECT_EQ(r.call(item), "Success");
    EXPECT_LT(testing::peak_bytes - held_before, 2LL << 20) << "the probe held the file";
}

TEST(StaticGeneral, A498ProbeRenewsTheTokenOnceAndAsksOnceMore) {
    StaticRun r;
    const auto item = r.add("i1", "Minutes", "PDF");
    r.data.set("i1", DataAnswer::named("%PDF body", "m.pdf", "application/pdf"));
    (*r.transfers)["i1"] = Transfer{"completed", "%PDF body"};
    // A single 498 is scripted, so the second request gets the file. Two requests and one renewal
    // in the log show that the token was renewed once and the probe repeated once, with no further
    // attempts.
    r.run->script(R"(/sharing/rest/content/items/i1/data)", {testing::Fault::status(498)});
    EXPECT_EQ(r.call(item), "Success");
    EXPECT_EQ(r.run->requests("/sharing/rest/content/items/i1/data").size(), 2u);
    EXPECT_EQ(r.logs->find("Create token called from source 'download_static 498 retry'").size(), 1u);
}

TEST(StaticRedirect, AnExportPointerEndsInTheExportItemsArchive) {
    StaticRun r;
    const auto item = r.add("i1", "Parcels", "Code Sample");
    // The item's data is not a file but names a second item, "exp1", which holds the archive. The
    // archive is nevertheless saved as "Parcels_i1.zip": title and id come from the item being
    // backed up, not from the one it points at or from the served "p.zip".
    r.data.set("i1", DataAnswer::export_pointer("exp1"));
    r.data.set("exp1", DataAnswer::named(testing::small_zip("p.gdb/a", "rows"), "p.zip", "application/zip"));
    (*r.transfers)["i1"] = Transfer{"completed", testing::small_zip("p.gdb/a", "rows")};
    EXPECT_EQ(r.call(item), "Success");
    EXPECT_EQ(r.files(item), std::set<std::string>{"Parcels_i1.zip"});
    EXPECT_TRUE(r.traced("outcome=fgdb_redirect_success"));
    const auto agents = r.data.agents("exp1");
    ASSERT_FALSE(agents.empty());
    // The request to the export item has to carry a browser-like agent. The list is asserted not
    // to be empty before its first entry is read.
    EXPECT_NE(agents.front().find("Mozilla/5.0"), std::string::npos);
}

// The export item's status is read from its headers alone: the archive is the download's to
// fetch, so an answer whose body breaks off after its first bytes still leads to the download.
TEST(StaticRedirect, TheExportItemsStatusIsReadFromItsHeadersAlone) {
    StaticRun r;
    const auto item = r.add("i1", "Parcels", "Code Sample");
    r.data.set("i1", DataAnswer::export_pointer("exp1"));
    auto archive = DataAnswer::named(std::string(4 << 20, 'z'), "p.zip", "application/zip");
    // Sixteen bytes of a 4 MB body are sent before the connection breaks. A status request that
    // read the body would fail on this, while one that stops after the headers does not notice.
    archive.cut_after = 16;
    r.data.set("exp1", archive);
    (*r.transfers)["i1"] = Transfer{"completed", testing::small_zip("p.gdb/a", "rows")};
    EXPECT_EQ(r.call(item), "Success") << r.logs->all();
    EXPECT_TRUE(r.traced("outcome=fgdb_redirect_success"));
    EXPECT_EQ(r.files(item), std::set<std::string>{"Parcels_i1.zip"});
}

TEST(StaticRedirect, AFailedTransferRetriesFirstThenEndsInvalid) {
    for (int turn : {1, 2}) {
        StaticRun r;
        const auto item = r.add("i1", "Parcels", "Code Sample");
        r.data.set("i1", DataAnswer::export_pointer("exp1"));
        r.data.set("exp1", DataAnswer::file("x", "application/zip"));
        // With the client download closed off as well, the redirect has no other way to a file,
        // and the turn alone decides what follows.
        r.data.set_sdk("i1", DataAnswer{.status = 404, .body = "gone"});
        (*r.transfers)["i1"] = Transfer{"failed", std::nullopt};
        if (turn == 1) {
            EXPECT_EQ(r.call(item, 1), std::nullopt);
            EXPECT_EQ(r.queue_of("i1"), "retry");
            EXPECT_TRUE(r.traced("outcome=fgdb_redirect_failed_retry"));
        } else {
            // On the later turn the item is skipped as invalid and not recorded as failed, because
            // what the portal holds for it is a pointer and not a file.
            EXPECT_EQ(r.call(item, 2), "Invalid item (export metadata)");
            EXPECT_EQ(r.status("i1"), ItemStatus::SKIPPED);
            EXPECT_EQ(r.run.state->item_registry->get("i1")->skip_category(), SkipCategory::INVALID);
        }
    }
}

// What a full disk during the redirect leaves: the run's disk stop and its texts, and the item
// queued by the route's own guard (the stop is raised where the write failed).
void expect_disk_stop(StaticRun& r, const PortalItem& item) {
    // The route returns no final answer, since the fault lies with the drive and not with the
    // item. Both flags must be set: one names the reason, the other is the general cancellation
    // that ends the remaining work.
    EXPECT_EQ(r.call(item), std::nullopt);
    EXPECT_TRUE(r.run.state->disk_stop.load());
    EXPECT_TRUE(r.run.state->_cancelled.load());
    EXPECT_TRUE(r.logs->has_exact(logging::CRITICAL, "Full disk error encountered. Stopping process."));
    const auto console = r.run.console();
    EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const std::string& l) {
        return l.find("Full disk error encountered. Stopping process.") != std::string::npos;
    }));
    EXPECT_TRUE(r.files(item).empty()) << "no partial archive is left";
}

TEST(StaticRedirect, AFullDiskStopsTheRun) {
    StaticRun r;
    const auto item = r.add("i1", "Parcels", "Code Sample");
    r.data.set("i1", DataAnswer::export_pointer("exp1"));
    r.data.set("exp1", DataAnswer::file("x", "application/zip"));
    (*r.transfers)["i1"] = Transfer{.error = std::errc::no_space_on_device};
    expect_disk_stop(r, item);
}

// The same through the download engine onto a drive that really fills up.
TEST(StaticRedirect, AFullDriveDuringTheRedirectStopsTheRun) {
    StaticRun r;
    const vellumir::testing::SmallDrive small(r.dir / "small-drive", "1m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const auto& drive = small.path();
    r.run.state->dirName = drive.string();
    // The run's constructor has just installed the scripted transfer, so it has to be removed
    // here, after construction, for the real engine to write to the small drive.
    set_static_transfer({});  // the download engine itself
    const auto item = r.add("i1", "Parcels", "Shapefile");
    r.data.set("i1", DataAnswer::export_pointer("exp1"));
    r.data.set("exp1", DataAnswer::named(testing::small_zip("p.gdb/a", std::string(3 << 20, 'r')), "p.zip", "application/zip"));
    r.data.set_sdk("i1", DataAnswer{.status = 404, .body = "gone"});
    expect_disk_stop(r, item);
}

TEST(StaticStub, AStubNeverOverwritesARecordedSuccess) {
    StaticRun r;
    const auto item = r.add("i1", "Trails", "GeoJson");
    // The success is recorded before the route runs, as if an earlier attempt had finished. The
    // route still answers with the stub's text, but the recorded status must stay: a later skip
    // would misreport an item that has been backed up.
    r.run.state->item_registry->update_status("i1", ItemStatus::SUCCESS, {});
    (*r.transfers)["i1"] = Transfer{"failed", kStub};
    r.data.set_sdk("i1", DataAnswer{.status = 404, .body = "gone"});
    EXPECT_EQ(r.call(item, 2), "Invalid item (export metadata stub)");
    EXPECT_EQ(r.status("i1"), ItemStatus::SUCCESS);
}

// With a file already at "Notes__i1.ipynb", the rename after the download cannot go through. The
// earlier file keeps its content and the new one stays at "Notes_i1.ipynb", the name it was
// downloaded under, so both survive and the item still counts as a success.
TEST(StaticDirect, TheDoubleUnderscoreNameNeverReplacesAFileAndTheWaitsUseTheClock) {
    StaticRun r;
    const auto item = r.add("i1", "Notes", "Notebook");
    fs::create_directories(r.folder(item));
    { std::ofstream(r.folder(item) / "Notes__i1.ipynb") << "earlier"; }
    (*r.transfers)["i1"] = Transfer{"completed", R"({"cells": []})"};
    EXPECT_EQ(r.call(item), "Success");
    std::ifstream kept(r.folder(item) / "Notes__i1.ipynb");
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "earlier");
    EXPECT_TRUE(fs::exists(r.folder(item) / "Notes_i1.ipynb"));
    EXPECT_EQ(r.logs->find("rename to the double-underscore name failed on attempt").size(), 3u);
    EXPECT_TRUE(r.logs->has("keeping the download filename after 3 failed renames"));
    // The fake clock lists the waits that were asked for, so the test can demand them without
    // spending the time. Three waits of 5 seconds match the three failed renames.
    const auto sleeps = r.clock->sleeps();
    for (double want : {4.0, 1.0, 5.0}) EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), want), sleeps.end()) << want;
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5.0), 3);
}

TEST(StaticRoute, AnItemOnlyOnThePermissionQueueDrawsTheDispositionWarning) {
    StaticRun r;
    const auto item = r.add("i1", "Minutes", "PDF");
    r.data.set("i1", DataAnswer::named("%PDF", "m.pdf", "application/pdf"));
    (*r.transfers)["i1"] = Transfer{"permissions", std::nullopt};
    EXPECT_EQ(r.call(item), std::nullopt);
    EXPECT_TRUE(r.logs->has("download_static exited without resolving Minutes (PDF) i1"));
    EXPECT_TRUE(r.traced("outcome=unresolved_no_disposition"));
    std::lock_guard lock(r.run.state->threadLock);
    // Even when the route leaves the item unresolved it has to take it off the list of downloads
    // in progress; an entry left there would make the item look busy for the rest of the run.
    EXPECT_TRUE(r.run.state->in_dl_func.empty());
}

TEST(StaticRoute, ProbeErrorsQueueFirstAndFailLater) {
    for (int turn : {1, 2}) {
        StaticRun r;
        const auto item = r.add("i1", "Minutes", "PDF");
        // Two dropped connections are scripted, so a single silent repeat of the probe does not
        // hide the fault from the route.
        r.run->script(R"(/sharing/rest/content/items/i1/data)", {testing::Fault::drop(), testing::Fault::drop()});
        const auto answer = r.call(item, turn);
        if (turn == 1) {
            EXPECT_EQ(answer, std::nullopt);
            EXPECT_TRUE(r.traced("outcome=inner_exception_retry"));
        } else {
            EXPECT_EQ(answer, "Backup error");
            EXPECT_TRUE(r.traced("outcome=inner_exception_final"));
            // A search backwards limited to position 0 finds the text only at the very start, so
            // this checks that the message begins with the prefix, whatever the exception said
            // after it.
            EXPECT_EQ(r.run.state->item_registry->get("i1")->error_message().rfind("Export exception: ", 0), 0u);
        }
        EXPECT_TRUE(r.logs->has(" [01]"));
    }
}

TEST(StaticRoute, TempArtifactsAndCancelledRunsEndBeforeAnyDownload) {
    StaticRun r;
    const auto temp = r.add("t1", "roads_TEMP_FOR_BACKUP_1", "CSV");
    ScopedRoutes defaults(default_routes());  // the binding reaches this route
    // The first call goes through the general entry point and the second straight to the route.
    // Both must exclude the item, yet the list of artifacts below holds it once, so recording it
    // twice has no effect.
    EXPECT_EQ(download_static(r.run.state, r.config, temp), "Excluded (temp backup artifact)");
    EXPECT_EQ(r.call(temp, 2), "Excluded (temp backup artifact)");
    EXPECT_EQ(r.run.state->item_registry->get("t1")->skip_category(), SkipCategory::NON_EXPORTABLE);
    {
        std::lock_guard lock(r.run.state->threadLock);
        EXPECT_EQ(r.run.state->temp_backup_artifacts.size(), 1u);
    }
    // The scripted transfer notes each target it is given, so an empty list proves that no
    // download was started for the artifact.
    EXPECT_TRUE(r.targets->empty());

    // The same title on a web map is not excluded: the marker in the title counts together with
    // the item's type and not by itself.
    const auto map = r.add("m1", "roads_TEMP_FOR_BACKUP_1", "Web Map");
    r.data.set("m1", DataAnswer::no_file());
    EXPECT_NE(r.call(map), "Excluded (temp backup artifact)");

    const auto other = r.add("c1", "Minutes", "PDF");
    r.run.state->_cancelled = true;
    // The number of requests is taken after the setup and compared after the call, so a cancelled
    // run is shown to contact the portal not even for the probe.
    const auto before = r.run->requests().size();
    EXPECT_EQ(r.call(other), std::nullopt);
    EXPECT_TRUE(r.traced("c1 | Minutes | PDF | EXIT_DOWNLOAD_STATIC | outcome=cancelled"));
    EXPECT_EQ(r.run->requests().size(), before);
}


// ---------------------------------------------------------------------------------------------
// Real files: the sample portal's file items arrive as sound files of their kind.

// What a reader of the format checks first; empty when the file is sound.
std::string file_fault(const std::string& kind, const std::string& bytes) {
    if (kind == "pdf") {
        if (bytes.rfind("%PDF-1.", 0) != 0) return "no PDF header";
        if (!bytes.ends_with("%%EOF\n")) return "no end marker";
        // The last occurrence counts, as a PDF is read from its end. The 10 added below is the
        // length of "startxref" with its line break, and stoul stops at the first character that
        // is no digit.
        const auto at = bytes.rfind("startxref\n");
        if (at == std::string::npos) return "no startxref";
        const auto xref = std::stoul(bytes.substr(at + 10));
        if (bytes.compare(xref, 5, "xref\n") != 0) return "startxref misses the table";
        // Every object the table lists starts where the table says.
        std::size_t line = bytes.find(" f \n", xref) + 4, objects = 0;
        // Table entries are 20 bytes long: ten digits of offset, a space, five digits of
        // generation, then " n " from position 16 for an object in use. The scan begins after the
        // free entry, so the first entry read is object 1, and the text at its offset must start
        // with "1 0 obj".
        for (; line + 20 <= bytes.size() && bytes.compare(line + 16, 3, " n ") == 0; line += 20) {
            const auto number = std::to_string(++objects) + " 0 obj\n";
            if (bytes.compare(std::stoul(bytes.substr(line, 10)), number.size(), number) != 0)
                return "object " + std::to_string(objects) + " misplaced";
        }
        return objects == 5 ? "" : "the table lists " + std::to_string(objects) + " objects";
    }
    if (kind == "csv") {
        // Must come first: with a final line break guaranteed, the search for the end of a row
        // below always finds one. An empty text is rejected here as well.
        if (!bytes.ends_with("\n")) return "no final line break";
        std::size_t start = 0, fields = std::string::npos;
        // The first row sets the number of commas and the others have to match it. Four commas
        // mean five columns, which is what the sample files are made with.
        while (start < bytes.size()) {
            const auto end = bytes.find('\n', start);
            const auto commas = std::size_t(std::count(bytes.begin() + long(start), bytes.begin() + long(end), ','));
            if (fields == std::string::npos) fields = commas;
            if (commas != fields) return "ragged row at " + std::to_string(start);
            start = end + 1;
        }
        return fields == 4 ? "" : "unexpected columns";
    }
    if (kind == "png") {
        if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) != 0) return "no PNG signature";
        std::size_t at = 8;
        std::string idat, first, last;
        std::uint32_t width = 0, height = 0;
        // PNG stores its numbers with the highest byte first. Without the casts a byte above 127
        // could turn negative and spoil the upper bits when it is widened.
        auto be32 = [&](std::size_t p) {
            return std::uint32_t((unsigned char)bytes[p]) << 24 | std::uint32_t((unsigned char)bytes[p + 1]) << 16 |
                   std::uint32_t((unsigned char)bytes[p + 2]) << 8 | std::uint32_t((unsigned char)bytes[p + 3]);
        };
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 bytes
        // more than its length. A chunk with 13 bytes of data therefore moves the position on by
        // 25. The length is checked against the file before any data is read.
        while (at + 12 <= bytes.size()) {
            const auto length = be32(at);
            if (at + 12 + length > bytes.size()) return "chunk overruns the file";
            const auto type = bytes.substr(at + 4, 4);
            // The CRC covers the type and the data but not the length field, so it starts at the
            // type and runs over 4 bytes more than the data.
            const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
            if (crc != be32(at + 8 + length)) return "bad CRC in " + type;
            if (first.empty()) first = type;
            if (type == "IHDR") width = be32(at + 8), height = be32(at + 12);
            if (type == "IDAT") idat += bytes.substr(at + 8, length);
            last = type;
            at += 12 + length;
        }
        // The position has to land exactly on the end, so stray bytes after the last chunk are a
        // fault just like a missing first or last chunk.
        if (at != bytes.size() || first != "IHDR" || last != "IEND") return "chunk order";
        // A row is one filter byte and one byte for each pixel, so an image 4 wide and 3 high
        // needs 15 bytes. The buffer has one byte to spare: data that is one byte too long then
        // shows as a wrong size, and anything longer makes the inflation fail.
        std::vector<Bytef> pixels((width + 1) * height + 1);
        uLongf size = pixels.size();
        if (::uncompress(pixels.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK)
            return "pixels do not inflate";
        return size == (width + 1) * height ? "" : "pixel rows missing";
    }
    if (kind == "kml" || kind == "ecd" || kind == "nmf") {
        if (bytes.rfind("<?xml version=\"1.0\"", 0) != 0) return "no XML declaration";
        // The first tag after the declaration is taken as the root and its name ends at a space or
        // at ">". For a file that opens with "<kml xmlns=..." the name is "kml", and the file must
        // then end with its closing tag and a line break.
        const auto open = bytes.find('<', bytes.find("?>"));
        const auto root = bytes.substr(open + 1, bytes.find_first_of(" >", open) - open - 1);
        return bytes.ends_with("</" + root + ">\n") ? "" : "the root element is not closed";
    }
    if (kind == "geojson" || kind == "ipynb" || kind == "pagx") {
        // The last argument turns exceptions off, so broken text comes back as a discarded value
        // and can be reported as a fault in words.
        const auto j = nlohmann::json::parse(bytes, nullptr, false);
        if (j.is_discarded()) return "not JSON";
        if (kind == "pagx") return j.value("type", "") == "CIMLayoutDocument" ? "" : "not a layout document";
        // A notebook passes as soon as it is valid JSON; a GeoJSON file must also say that it is a
        // feature collection.
        return kind == "ipynb" || j.value("type", "") == "FeatureCollection" ? "" : "not a feature collection";
    }
    // Archives: every member reads back whole with its CRC; office files carry their parts list.
    zip_error_t error;
    zip_error_init(&error);
    // The archive is opened straight from memory. The 0 tells libzip not to free the buffer, so it
    // still belongs to the caller's string, which has to outlive the archive; it does, as the
    // archive is closed before the return.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        // While opening has failed the source still belongs to this code and has to be freed here.
        // After a successful open it belongs to the archive, and closing that releases it.
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return "not a zip archive";
    }
    std::string fault;
    const auto members = zip_get_num_entries(archive, 0);
    if (members < 1) fault = "empty archive";
    for (zip_int64_t i = 0; i < members && fault.empty(); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, zip_uint64_t(i), 0, &st);
        zip_file_t* f = zip_fopen_index(archive, zip_uint64_t(i), 0);
        std::string content(st.size, '\0');
        if (!f || zip_fread(f, content.data(), st.size) != zip_int64_t(st.size)) fault = std::string("unreadable ") + st.name;
        char extra;
        // One more byte is asked for after the member's full size. libzip compares the CRC when it
        // reaches the end of the data, so 0 means a clean end, while a negative result means a
        // mismatch and a positive one means more data than was declared.
        if (f && zip_fread(f, &extra, 1) != 0) fault = std::string("bad CRC in ") + st.name;
        if (f) zip_fclose(f);
    }
    // Word, Excel and PowerPoint files are zip archives that must contain this list of parts; a
    // sound archive without it would still not open as a document.
    if (fault.empty() && (kind == "docx" || kind == "xlsx" || kind == "pptx") &&
        zip_name_locate(archive, "[Content_Types].xml", 0) < 0)
        fault = "no parts list";
    zip_close(archive);
    zip_error_fini(&error);
    return fault;
}

TEST(StaticSampleFiles, EachKindIsSoundAndOfTheAskedSize) {
    const std::pair<const char*, const char*> kinds[] = {
        {"pdf", ""},  {"csv", ""},  {"png", ""},  {"geojson", ""}, {"zip", "Shapefile"}, {"zip", "File Geodatabase"},
        {"zip", "Form"}, {"tpk", ""}, {"vtpk", ""}, {"mmpk", ""}, {"docx", ""}, {"xlsx", ""}, {"esriAddIn", ""},
        {"esriAddinX", ""}, {"eaz", ""}, {"mspk", ""}, {"bpk", ""}, {"3tz", ""}, {"rpk", ""}, {"wmpk", ""},
        {"zip", "Toolbox Package"}, {"ecd", ""}, {"nmf", ""}, {"pptx", ""}, {"proConfigX", ""}, {"pagx", ""},
        {"zip", "Image Collection"},
    };
    // Sizes below the smallest file, between, and past what an archive comment can fill.
    for (const auto& [kind, type] : kinds) {
        for (std::size_t size : {std::size_t(0), std::size_t(1500), std::size_t(9001), std::size_t(210000)}) {
            SCOPED_TRACE(std::string(kind) + " " + type + " " + std::to_string(size));
            const auto bytes = testing::real_file(kind, size, type);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(file_fault(lower(kind), *bytes), "");
            // A request below the smallest sound file gets that smallest file, and a larger
            // request is met to the byte. Asking for 0 gives the smallest size, which the other
            // three sizes are then measured against.
            EXPECT_EQ(bytes->size(), std::max(size, testing::real_file(kind, 0, type)->size()));
        }
    }
    // A kind the samples cannot build gives no value, so a caller can tell it from an empty file.
    EXPECT_FALSE(testing::real_file("sd", 100));
}

TEST(StaticSampleFiles, TheSampleOrganizationsFileItemsArriveWhole) {
    const auto org = testing::FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json");
    // The items made for this route, and the first item of every other type and file kind.
    std::vector<const testing::FakeItem*> picked;
    std::set<std::string> seen;
    for (const auto& f : org.items) {
        const bool route = ItemTypes::download_with_static.contains(f.type);
        const bool answered = testing::sample_data_answer(f) || f.data;
        // Type and extension together form the key, so two items of one type with different file
        // endings count as two kinds.
        const auto kind = f.type + fs::path(f.name).extension().string();
        const bool made_for_route = f.id.starts_with("5e1d0000000000000000000000000a");
        // Every file type the sample holds for this route is one the route takes.
        EXPECT_TRUE(route || !made_for_route || !answered) << f.title << " (" << f.type << ")";
        // The order of the condition matters: for an item made for this route the insertion is not
        // reached, so its kind is not marked as seen and an ordinary item of the same kind is
        // still picked. The pointers lead into org.items, so org must stay unchanged as long as
        // they are used.
        if (route && answered && (made_for_route || seen.insert(kind).second)) picked.push_back(&f);
    }
    // Without this floor, a sample whose items no longer matched the filter would leave the loop
    // below empty and the test would pass without checking anything.
    ASSERT_GT(picked.size(), 15u);

    StaticRun r;
    // Runs parallel to picked: the same index gives the item as the run sees it and the sample it
    // was made from, which the main loop depends on.
    std::vector<PortalItem> items;
    for (const auto* f : picked) {
        auto item = r.run.add_item(*f);
        item.raw = ItemJson(nlohmann::json{{"id", f->id}, {"title", f->title}, {"type", f->type}, {"size", f->size()}});
        item.size = f->size();
        items.push_back(item);
        // JSON data is the portal's own answer; the route fake stands in for it here.
        if (f->data) r.data.set(f->id, DataAnswer::json(*f->data));
    }
    // Kept as a named object because it has to exist while the loop below makes its calls.
    const testing::SampleFiles served(r.run.portal());
    // The portal answers an item's own file under its name; the route fake stands in for that too.
    r.run->with_org([&](testing::FakeOrg& o) {
        for (const auto* f : picked)
            if (const auto* item = o.find_item(f->id); item->file && !f->name.empty())
                r.data.set(f->id, DataAnswer::named(*item->file, f->name));
    });
    // Looks the sample up among the picked items and dereferences what it finds, so the id must be
    // one of them. That includes the item an export pointer refers to.
    const auto answer_of = [&](const std::string& id) {
        const auto* f = *std::find_if(picked.begin(), picked.end(), [&](auto* p) { return p->id == id; });
        return testing::sample_data_answer(*f);
    };

    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        const auto& f = *picked[k];
        SCOPED_TRACE(f.title + " (" + f.type + ")");
        const auto result = r.call(item);
        // Items of one type share a folder: this item's files carry its id.
        const auto files = [&] {
            std::set<std::string> own;
            for (const auto& n : r.files(item))
                if (n.find(f.id) != std::string::npos) own.insert(n);
            return own;
        }();
        // Three samples are expected to bring no file and are told apart by id before the general
        // case: one without data, one unpublished form and one that gets a sign-in page.
        if (f.id == "5e1d0000000000000000000000000a09") {
            EXPECT_EQ(result, "No associated file. This is expected for some items and is not an error.");
            EXPECT_TRUE(files.empty());
        } else if (f.id == "5e1d0000000000000000000000000a0a") {
            EXPECT_EQ(result, "Unpublished Survey123 form");
        } else if (f.id == "5e1d0000000000000000000000000a0b") {
            // The sign-in page: a retry first, a final failure next, and never a file.
            EXPECT_EQ(result, std::nullopt);
            EXPECT_TRUE(files.empty());
            // The second call reuses the same run, unlike the tables above, so it also shows that
            // nothing left by the first attempt turns the failure into a success.
            EXPECT_EQ(r.call(item, 2), "Backup error");
            EXPECT_TRUE(r.traced("outcome=general_download_failed_final"));
            EXPECT_EQ(r.status(f.id), ItemStatus::FAILED);
            for (const auto& n : r.files(item)) EXPECT_EQ(n.find(f.id), std::string::npos) << n;
        } else {
            // Asserted and not merely expected, because the lines below open the file by the
            // single name that the next check guarantees.
            ASSERT_EQ(result, "Success");
            ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
            const auto name = *files.begin();
            std::ifstream in(r.folder(item) / name, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto ext = fs::path(name).extension().string();
            if (f.data && f.data->contains("exportItemId")) {
                // The export pointer ends in the archive of the item it points at.
                EXPECT_EQ(name, "Parcels Shapefile (export)_" + f.id + ".zip");
                EXPECT_EQ(bytes, answer_of(f.data->at("exportItemId"))->body);
            } else if (f.data) {
                EXPECT_EQ(name, f.title + "__" + f.id + ".ipynb");
                // Compared as parsed JSON, since spacing may differ between the sample's data and
                // the bytes the portal sent.
                EXPECT_EQ(nlohmann::json::parse(bytes), *f.data);
            } else {
                // File geodatabases and GeoJSON files come by the direct path and so end up under
                // the double underscore; the others keep one. A sample without a file name is
                // expected to end in ".csv".
                const bool direct = f.type == "File Geodatabase" || f.type == "GeoJson";
                const auto want_ext = f.name.empty() ? ".csv" : fs::path(f.name).extension().string();
                EXPECT_TRUE(name.ends_with((direct ? "__" : "_") + f.id + want_ext)) << name;
                EXPECT_EQ(bytes, answer_of(f.id)->body);
                EXPECT_EQ(std::int64_t(bytes.size()), f.file_size);
            }
            // The extension is passed without its dot and in lower case, the form in which the
            // checker compares its kinds.
            EXPECT_EQ(file_fault(lower(ext.substr(1)), bytes), "") << name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Faults on the item's /data path, met by the real download engine (nothing scripted in between).

TEST(StaticPathFaults, TheEngineRidesOutPassingFaultsAndReportsLastingOnes) {
    const auto S = ItemStatus::SUCCESS, F = ItemStatus::FAILED, P = ItemStatus::PENDING;
    using testing::Fault;
    // Twelve copies of a fault stand for one that lasts: the "404 throughout" cases hold only if
    // the engine gives up before the script runs out and the real answer comes through.
    const auto many = [](Fault f) { return std::vector<Fault>(12, f); };
    struct Case {
        const char* name;
        const char* type;  // a PDF is probed first (its first call passes); a notebook is fetched directly
        std::vector<Fault> faults;
        DataAnswer answer;
        Expect turn1, turn2;
        int renewals;  // tokens the engine asked for
    };
    const auto pdf = DataAnswer::named("%PDF-1.4 field notes", "notes.pdf", "application/pdf");
    const auto nb = DataAnswer::file(R"({"cells": [], "nbformat": 4})", "application/json");
    const Case cases[] = {
        // 498 on the engine's two size requests and on two downloads: the first download is
        // asked again with the run's token, the second renews the token.
        {"PDF: 498, then the file", "PDF", {Fault::ok(), Fault::status(498)}, pdf,
         {"Success", "none", S, "outcome=general_download_success", {"F"}},
         {"Success", "none", S, "outcome=general_download_success", {"F"}}, 0},
        {"PDF: 498 until a new token, then the file", "PDF",
         {Fault::ok(), Fault::status(498), Fault::status(498), Fault::status(498), Fault::status(498)}, pdf,
         {"Success", "none", S, "outcome=general_download_success", {"F"}},
         {"Success", "none", S, "outcome=general_download_success", {"F"}}, 1},
        {"PDF: a dropped answer, then the file", "PDF", {Fault::ok(), Fault::drop()}, pdf,
         {"Success", "none", S, "outcome=general_download_success", {"F"}},
         {"Success", "none", S, "outcome=general_download_success", {"F"}}, 0},
        {"PDF: 404 throughout the download", "PDF",
         [&] {
             auto f = many(Fault::status(404));
             // The first request for a PDF is the probe, which must pass for the download to be
             // reached at all. Replacing the first fault keeps the other eleven for the engine.
             f.front() = Fault::ok();
             return f;
         }(),
         pdf,
         {std::nullopt, "retry", P, "outcome=general_download_failed_retry", {}},
         {"Backup error", "none", F, "outcome=general_download_failed_final", {}}, 0},
        {"PDF: an empty body", "PDF", {}, DataAnswer::named("", "notes.pdf", "application/pdf"),
         {std::nullopt, "retry", P, "outcome=zero_bytes_retry", {"F"}},
         {"Backup error", "none", F, "outcome=zero_bytes_final", {"F"}}, 0},
        {"notebook: 498 until a new token, then the file", "Notebook",
         {Fault::status(498), Fault::status(498), Fault::status(498), Fault::status(498)}, nb,
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}},
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}}, 1},
        {"notebook: a dropped answer, then the file", "Notebook", {Fault::drop()}, nb,
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}},
         {"Success", "none", S, "outcome=direct_download_success", {"FF"}}, 0},
        {"notebook: 404 throughout", "Notebook", many(Fault::status(404)), nb,
         {std::nullopt, "retry", P, "outcome=direct_download_failed_retry", {}},
         {"Backup error", "none", F, "outcome=direct_download_failed_final", {}}, 0},
        {"notebook: an empty body", "Notebook", {}, DataAnswer::file("", "application/json"),
         {"Invalid file", "none", F, "outcome=invalid_zip_small_file_final", {}},
         {"Invalid file", "none", F, "outcome=invalid_zip_small_file_final", {}}, 0},
    };
    for (const auto& c : cases) {
        for (int turn : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " turn " + std::to_string(turn));
            StaticRun r;
            const auto item = r.add("i1", "Field Notes", c.type);
            r.data.set("i1", c.answer);
            r.data.set_sdk("i1", DataAnswer{.status = 404, .body = "gone"});
            // Without faults nothing is scripted, so the cases with an empty body get their answer
            // from the data fake alone.
            if (!c.faults.empty()) r.run->script(R"(/sharing/rest/content/items/i1/data)", c.faults);
            r.transfers->clear();
            // Has to follow the construction of the run, which installs the scripted transfer.
            // From here on the route uses the real engine, so its own repeats and renewals are
            // what the case measures.
            set_static_transfer({});  // the download engine itself
            // The conversion to a string makes this compare the text; two plain character pointers
            // would be compared by address.
            const std::string ext = c.type == std::string("PDF") ? ".pdf" : ".ipynb";
            call_and_check(r, item, turn, turn == 1 ? c.turn1 : c.turn2, "i1" + ext);
            // Counts the renewals made inside the engine's loop alone, identified by the source
            // named in the log. A single 498 expects 0 because asking again with the run's token
            // is enough; the cases with four expect 1.
            EXPECT_EQ(r.logs->find("Create token called from source 'download loop'").size(), std::size_t(c.renewals));
            if (c.turn1.result == "Success") {
                const auto files = r.files(item);
                ASSERT_EQ(files.size(), 1u);
                std::ifstream in(r.folder(item) / *files.begin(), std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // After a recovered fault the file must equal the served body byte for byte, so a
                // part written twice or a stored error answer cannot pass as a success.
                EXPECT_EQ(bytes, c.answer.body);
            }
        }
    }
}

}  // namespace
}  // namespace vellumir::harvest
