// Pass 6 against the fake portal: the temporary File Geodatabase item an abandoned Item Export
// left behind is found by its exact title, downloaded under a private name, checked, and moved
// onto the service's archive name under the path lock, or given up without leaving a file.

#include "retry/passes/passes_h3_fixture.hpp"

#include "download/detail.hpp"
#include "download/download.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "support/held_clock.hpp"
#include "support/temp_fgdb_fakes.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected log and console texts spell this number out, so changing it here means changing
// those strings as well.
constexpr const char* kStamp = "1700000000";

// Gives the only title the pass may accept: "Roads" becomes "Roads_TEMP_FOR_BACKUP_1700000000".
std::string exact_title(const std::string& title) { return title + "_TEMP_FOR_BACKUP_" + kStamp; }

// The search limit for the scope: long on the fake clock, so a real search always answers in time.
struct SearchLimit {
    // The limit is a setting shared by the whole process, not part of a run. The destructor sets
    // 120 seconds whatever was in force before, so when two of these are nested, the end of the
    // inner one leaves 120 and not the outer value.
    explicit SearchLimit(double seconds) { retry::set_temp_fgdb_search_limit(seconds); }
    ~SearchLimit() { retry::set_temp_fgdb_search_limit(120.0); }
};

// One service with an abandoned export, ready for pass 6. A test adds temporary items through
// `leftovers`, calls `pass()`, and then looks at the files on disk, the in-flight list and the
// recorded outcome.
struct Pass6Run {
    // A negative `live_rows` stands for a live service that cannot be read. The item is then still
    // created with 0 rows, but its address is pointed at a service that does not exist.
    explicit Pass6Run(std::int64_t live_rows = 40, const std::string& id = "svc1", const std::string& title = "Roads")
        : leftovers(run.portal()) {
        item = run.add_service_item(id, title, one_layer_service(std::max<std::int64_t>(live_rows, 0)));
        if (live_rows < 0) item.url = run.service_url("NoSuchService");  // the live service cannot be read
        run.discovered(item);
        std::lock_guard lock(run.state->threadLock);
        // Pass 6 walks this list, so being discovered is not enough for an item to be tried.
        run.state->export_f_in_process.push_back(item);
    }
    bool pass() { return run.context()->_pass_6_temp_fgdb_downloads(); }
    // Looks the item up by id under the lock. After a success it must be gone from the list, and
    // after a deferral it must still be there.
    bool in_flight() {
        std::lock_guard lock(run.state->threadLock);
        return contains_item(run.state->export_f_in_process, item.id);
    }
    // For the default item this is "Feature Service/Roads_svc1.zip", relative to the backup
    // folder.
    std::string final_rel() const { return "Feature Service/" + item.title + "_" + item.id + ".zip"; }
    fs::path final_path() const { return run.dir.path() / final_rel(); }
    std::size_t searches() { return run->requests("/sharing/rest/search").size(); }

    ScopedFakeClock clock;
    SearchLimit limit{3600};
    ScopedLogCapture log;
    // Has to stay above `leftovers`, which is built from this run's portal.
    LatePassRun run;
    TempFgdbItems leftovers;
    PortalItem item;
};

// The pass's own "[HH:MM:SS] <title> (<type>) exported (n of m)" lines (the recorder prints "[OK] ...").
std::size_t own_exported_lines(const LatePassRun& run) {
    std::size_t n = 0;
    for (const auto& line : run.console_with(") exported ("))
        if (line.rfind("[OK]", 0) != 0) ++n;
    return n;
}

// Which title the leftover gets. The two wrong ones contain the right one in full, so a search by
// text can return them and only an exact comparison tells them apart.
enum class Title { Exact, LongerStamp, Prefixed };

// The defaults describe an item the pass accepts, so `{}` in a case is a good leftover and each
// other entry names only what differs.
struct Leftover {
    Title title = Title::Exact;
    std::string owner = "alice";
    std::string type = "File Geodatabase";
    LeftoverPayload payload = LeftoverPayload::Model;
    std::string id;
    std::chrono::milliseconds stream_delay{0};
};

struct Pass6Case {
    const char* name;
    std::vector<Leftover> leftovers;
    bool success;
    // How often the archive's data is fetched. -1 means at least once, for the broken archive,
    // where the number of retries is not pinned down.
    int data_reads;
    std::string log_line;  // a line logged exactly, at log_level
    int log_level = logging::WARNING;
    // Compared as the start of the stored reason, because some reasons go on with details, such as
    // the one that ends in an open bracket here.
    std::string not_verified;  // the reason the success carries; "" for a verified one
    // Rows in the live service against `backup_rows` in the temporary item. With 1000 live and 10
    // backed up the export still counts as a success, but carries the mismatch flag.
    std::int64_t live_rows = 40;
    std::int64_t backup_rows = 40;
    bool mismatch = false;
    bool verbose = false;
    std::string item_id = "svc1";
};

TEST(Pass6TempFgdb, CaseTable) {
    // Shared by the three refusals, wrong title, wrong type and wrong owner. All of them log at
    // info level and leave the item to later passes.
    const std::string refused =
        "Pass 6: no temporary File Geodatabase titled exactly Roads_TEMP_FOR_BACKUP_1700000000 among the search "
        "results for Roads; leaving it to later retry passes.";
    // An archive that was read and found to hold 0 rows is thrown away, whereas one whose rows
    // cannot be counted is kept and marked as not verified. With no feature tables at all, the
    // live service decides: if it is empty too, the success is a plain one.
    const std::vector<Pass6Case> cases = {
        {"no temporary item", {}, false, 0, "", 0},
        {"a look-alike with a longer stamp is refused", {{.title = Title::LongerStamp}}, false, 0, refused, logging::INFO},
        {"the exact title in another type is refused", {{.type = "Shapefile"}}, false, 0, refused, logging::INFO},
        {"the exact title in a stranger's content is refused", {{.owner = "mallory"}}, false, 0, refused, logging::INFO},
        {"a look-alike ahead of the real one: the real one is used",
         {{.title = Title::Prefixed}, {}}, true, 1, "Found FGDB Roads_TEMP_FOR_BACKUP_1700000000. Attempting to download.",
         logging::INFO},
        {"the signed-in user's item, verbose", {{.owner = "admin"}}, true, 1, "Roads (Feature Service) exported (1 of 1)",
         logging::INFO, "", 40, 40, false, true},
        // The download engine refuses an HTML page saved under a ".zip" name itself.
        {"not a zip", {{.payload = LeftoverPayload::NotZip}}, false, 1, ""},
        {"0 rows", {{.payload = LeftoverPayload::ZeroRows}}, false, 1,
         "Pass 6: re-downloaded FGDB for Roads has 0 rows. Removing and deferring to later retry passes."},
        // The download engine checks every member and retries before it gives up.
        {"an archive whose members are broken", {{.payload = LeftoverPayload::CorruptZip}}, false, -1, ""},
        {"rows that cannot be counted", {{.payload = LeftoverPayload::Unreadable}}, true, 1, "", 0,
         "the File Geodatabase could not be read to count its records ("},
        {"no feature tables while the live service has features", {{.payload = LeftoverPayload::NoFeatureTables}}, true, 1,
         "", 0, "the backup captured no feature tables but the live service reports features"},
        {"no feature tables and the live service unreadable", {{.payload = LeftoverPayload::NoFeatureTables}}, true, 1, "",
         0, "the backup captured no feature tables and the live service could not be read to confirm it is empty", -1},
        {"no feature tables and the live service empty too: a plain success",
         {{.payload = LeftoverPayload::NoFeatureTables}}, true, 1, "", 0, "", 0},
        {"fewer rows than the live service", {{}}, true, 1, "", 0, "", 1000, 10, true},
        {"the found item's id is not plain", {{.id = "leftfgdb-1"}}, false, 0,
         "Pass 6: the temporary item found for Roads has an id that is not plain letters and digits; deferring to "
         "later retry passes."},
        {"the service's own id is not plain", {{}}, false, 0,
         "Pass 6: the id of Roads is not plain letters and digits; deferring to later retry passes.", logging::WARNING, "",
         40, 40, false, false, "svc-1"},
        {"a slow stream is waited for", {{.stream_delay = 300ms}}, true, 1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pass6Run t(c.live_rows, c.item_id);
        // This thread's waits are limits on real work (the search, the token check): held, so a
        // loaded machine's slow answers do not pass them and leave their work running past the case.
        ScopedHeldWaiterClock held;
        t.run.state->verbose = c.verbose;
        for (const auto& l : c.leftovers) {
            const std::string exact = exact_title("Roads");
            // Gives "Roads_TEMP_FOR_BACKUP_17000000000" for the longer stamp and "Old
            // Roads_TEMP_FOR_BACKUP_1700000000" for the prefix.
            const std::string title = l.title == Title::Exact         ? exact
                                      : l.title == Title::LongerStamp ? exact + "0"
                                                                      : "Old " + exact;
            // The leftover gets its own service definition with `backup_rows`, separate from the
            // live one, so that the two counts can disagree.
            t.leftovers.add({.title = title, .owner = l.owner, .type = l.type, .payload = l.payload,
                             .service = one_layer_service(c.backup_rows), .id = l.id, .stream_delay = l.stream_delay});
        }

        EXPECT_FALSE(t.pass());

        const auto& id = t.item.id;
        EXPECT_EQ(t.run.success(id), c.success);
        if (c.data_reads < 0) {
            EXPECT_GE(t.leftovers.data_reads(), 1);
        } else {
            EXPECT_EQ(t.leftovers.data_reads(), c.data_reads);
        }
        if (!c.log_line.empty()) {
            EXPECT_TRUE(t.log->has_exact(c.log_level, c.log_line)) << t.log->all();
        }
        // A service id that is not plain stops the pass before it searches. When it is the found
        // item's id that is not plain, the one search has already happened, but no data is
        // fetched.
        EXPECT_EQ(t.searches(), c.item_id == "svc1" ? 1u : 0u);
        if (c.success) {
            EXPECT_EQ(t.run.results_for(id), std::vector<std::string>{"Success"});
            // Listing all the files also proves that the private download name is gone after the
            // move.
            EXPECT_EQ(t.run.files(), std::vector<std::string>{t.final_rel()}) << "the archive under its final name only";
            EXPECT_TRUE(download::is_zip_archive(t.final_path().string()));
            EXPECT_FALSE(t.in_flight());
            // A success moves the item from the in-flight list to `fs_items`. Both sides are
            // checked, so an item can neither be lost nor stay listed twice.
            EXPECT_TRUE(contains_item(t.run.locked(&BackupState::fs_items), id));
            // Exactly one line from the pass itself, not counting the recorder's "[OK]" line for
            // the same item.
            EXPECT_EQ(own_exported_lines(t.run), 1u);
            EXPECT_TRUE(t.log->has_exact(logging::INFO, "Roads (Feature Service) exported (1 of 1)"));
            EXPECT_EQ(t.run.flag(id, "export_not_verified"), !c.not_verified.empty());
            if (!c.not_verified.empty()) {
                EXPECT_EQ(t.run.state->item_registry->get(id)->not_verified_reason().rfind(c.not_verified, 0), 0u);
            }
            EXPECT_EQ(t.run.flag(id, "export_count_mismatch"), c.mismatch);
        } else {
            EXPECT_TRUE(t.run.results_for(id).empty());
            // Covers the rejected archives as well: a download with 0 rows or broken members must
            // be deleted, not left under its private name.
            EXPECT_TRUE(t.run.files().empty()) << "nothing is left behind: " << ::testing::PrintToString(t.run.files());
            EXPECT_TRUE(t.in_flight()) << "left listed for the later passes";
        }
        // The banner comes only with verbose output, and not for an item turned away because of
        // its own id.
        const bool banner = !t.run.console_with("-----Retrying download of export FGDB for Roads-----").empty();
        EXPECT_EQ(banner, c.verbose && c.item_id == "svc1");
        EXPECT_EQ(!t.run.console_with("Found FGDB Roads_TEMP_FOR_BACKUP_1700000000. Attempting to download...").empty(),
                  c.verbose && c.success);
    }
}

// Holds the final file's path lock on its own thread until told to let go; once another caller
// waits for the lock too, it runs `while_waited` (still holding the lock).
class LockHolder {
public:
    // The lock is taken on the new thread and released when the thread's function returns. The
    // constructor returns only once the lock is held, so a pass started afterwards cannot get it
    // first.
    LockHolder(std::string path, std::function<void()> while_waited)
        : path_(std::move(path)), thread_([this, fn = std::move(while_waited)] {
              auto lock = download::download_target_lock(path_);
              held_ = true;
              while (!release_) {
                  // The holder itself counts as one user, so 2 means that somebody else has
                  // arrived. `called_` keeps the callback to a single run.
                  if (!called_ && download::detail::_target_lock_users(path_) >= 2) {
                      if (fn) fn();
                      // Set after the callback has returned, so `called()` being true means that
                      // its work is finished.
                      called_ = true;
                      if (let_go_when_waited_) break;
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {
        while (!held_) std::this_thread::sleep_for(1ms);
    }
    // Tells the thread to stop and waits for it. Callbacks capture locals by reference, so those
    // have to be declared before the holder.
    ~LockHolder() {
        release_ = true;
        thread_.join();
    }
    // Has to be called before the pass starts. The flag is read only once, right after the
    // callback, and setting it later has no effect until the destructor releases the lock.
    void let_go_once_waited() { let_go_when_waited_ = true; }
    bool called() const { return called_; }

private:
    std::string path_;
    // These stand above `thread_` because members are built in order, and the thread reads them as
    // soon as it starts.
    std::atomic<bool> held_{false}, release_{false}, called_{false}, let_go_when_waited_{false};
    std::thread thread_;
};

// Checks the private download name: "._p6_", the first 8 characters of the item id, an underscore,
// 8 lower-case hex digits and ".zip". For "abcdefgh" that makes 14 + 8 + 4 = 26 characters.
bool p6_name(const std::string& name, const std::string& id8) {
    const std::string head = "._p6_" + id8 + "_";
    // The length is checked first, so the range scanned below is exactly the 8 digits between the
    // head and the ending.
    if (name.size() != head.size() + 8 + 4 || name.rfind(head, 0) != 0 || !name.ends_with(".zip")) return false;
    return std::all_of(name.begin() + static_cast<long>(head.size()), name.end() - 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); });
}

// The fake clock, noting the time the test's own thread sleeps while a second user of the path's
// lock waits beside its holder: from the start of the pass's wait for the lock to its end, read
// at the moment each sleep begins and ends, however late the holder's thread looks.
class LockWaitClock : public FakeClock {
public:
    explicit LockWaitClock(std::string path) : path_(std::move(path)) {}
    void sleep(double seconds) override {
        // The thread is compared first, so sleeps on other threads never reach the two time
        // fields, which have no lock of their own.
        const bool waiting = std::this_thread::get_id() == waiter_ && download::detail::_target_lock_users(path_) >= 2;
        // Only the first waiting sleep sets the start, while each one moves the end. The result
        // spans the whole wait and not just the last sleep.
        if (waiting && !first_) first_ = monotonic();
        FakeClock::sleep(seconds);
        if (waiting) last_ = monotonic();
    }
    // Empty when no sleep happened beside a second lock user, which lets the test tell "never
    // waited" from "waited for 0 seconds".
    std::optional<double> waited() const {
        if (!first_) return std::nullopt;
        return last_ - *first_;
    }

private:
    const std::string path_;
    // Taken when the clock is built, so it must be created on the thread that will run the pass.
    const std::thread::id waiter_ = std::this_thread::get_id();
    std::optional<double> first_;  // touched by the waiting thread only
    double last_ = 0.0;
};

TEST(Pass6TempFgdb, BusyTargetIsWaitedForThirtySecondsThenGivenUp) {
    // The id is longer than 8 characters on purpose, so that the check of the private name shows
    // it being cut to "abcdefgh".
    Pass6Run t(40, "abcdefgh12345");
    t.leftovers.add({.title = exact_title("Roads"), .owner = "alice", .service = one_layer_service(40)});
    fs::create_directories(t.final_path().parent_path());
    { std::ofstream(t.final_path()) << "another attempt's partial bytes"; }
    // The path must be the same string the holder locks, since the number of lock users is looked
    // up by it.
    const auto clock = std::make_shared<LockWaitClock>(t.final_path().string());
    // Remembers the current clock when declared, so it has to come before `set_clock`. It is
    // destroyed before `t`, which puts the earlier fake clock back before that one is taken down.
    struct Restore {
        std::shared_ptr<Clock> previous = current_clock();
        ~Restore() { set_clock(previous); }
    } restore;
    set_clock(clock);
    std::vector<std::string> seen;
    {
        // Runs on the holder's thread while the pass is still waiting, the only time the candidate
        // can be seen next to the busy file. `seen` is read after the block, when that thread has
        // been joined.
        LockHolder holder(t.final_path().string(), [&] {
            for (const auto& e : fs::directory_iterator(t.final_path().parent_path())) seen.push_back(e.path().filename().string());
        });
        EXPECT_FALSE(t.pass());
        ASSERT_TRUE(holder.called());
        // Decided by the clock alone: the pass's own sleeps while it waited for the lock.
        ASSERT_TRUE(clock->waited().has_value()) << "the pass never waited for the lock";
        // The narrow range around 30 seconds leaves room for the rounding of many added sleeps. It
        // is fake time, so the speed of the machine does not matter.
        EXPECT_GE(*clock->waited(), 29.9);
        EXPECT_LE(*clock->waited(), 30.1) << "then it gives up";
    }
    EXPECT_TRUE(t.log->has_exact(logging::WARNING, "Pass 6: download target for Roads is busy; deferring to later retry passes."));
    ASSERT_EQ(seen.size(), 2u) << "the final file and the downloaded candidate beside it";
    // A directory listing has no fixed order, so the candidate is whichever of the two is not the
    // final name.
    const auto candidate = seen[0] == t.item.title + "_" + t.item.id + ".zip" ? seen[1] : seen[0];
    EXPECT_TRUE(p6_name(candidate, "abcdefgh")) << candidate;
    EXPECT_EQ(t.run.files(), std::vector<std::string>{t.final_rel()}) << "the candidate is gone";
    EXPECT_EQ(read_file(t.final_path()), "another attempt's partial bytes") << "the busy file is not touched";
    EXPECT_FALSE(t.run.success(t.item.id));
    EXPECT_TRUE(t.in_flight());
}

TEST(Pass6TempFgdb, SuccessRecordedWhileWaitingForTheTargetStands) {
    Pass6Run t;
    t.leftovers.add({.title = exact_title("Roads"), .owner = "alice", .service = one_layer_service(40)});
    fs::create_directories(t.final_path().parent_path());
    {
        // The other attempt finishes while the pass is waiting. The pass therefore has to look at
        // the outcome again once it holds the lock, or it would move its own download over a
        // finished archive.
        LockHolder holder(t.final_path().string(), [&] {
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the success is recorded.
            std::ofstream(t.final_path()) << "the other attempt's archive";
            harvest::_mark_item_success(t.run.state, t.item);
        });
        holder.let_go_once_waited();
        EXPECT_FALSE(t.pass());
        EXPECT_TRUE(holder.called());
    }
    EXPECT_TRUE(t.run.success(t.item.id));
    EXPECT_EQ(read_file(t.final_path()), "the other attempt's archive") << "a recorded success is never replaced";
    EXPECT_EQ(t.run.files(), std::vector<std::string>{t.final_rel()}) << "the candidate is gone";
    EXPECT_TRUE(t.run.results_for(t.item.id).empty()) << "this pass writes no row for it";
    EXPECT_EQ(own_exported_lines(t.run), 0u);
    EXPECT_TRUE(t.log->find("Pass 6:", logging::WARNING).empty()) << t.log->all();
}

TEST(Pass6TempFgdb, ArchiveTheSuccessRecorderDeclinesIsNotReportedAsExported) {
    // The download is sound when the pass checks it and is damaged only during the wait for the
    // lock. It is the recorder's later check that has to catch it.
    Pass6Run t;
    t.leftovers.add({.title = exact_title("Roads"), .owner = "alice", .service = one_layer_service(40)});
    fs::create_directories(t.final_path().parent_path());
    {
        // While the pass waits for the target, the downloaded archive is damaged on disk.
        LockHolder holder(t.final_path().string(), [&] {
            for (const auto& e : fs::directory_iterator(t.final_path().parent_path())) {
                if (e.path().filename().string().rfind("._p6_", 0) != 0) continue;
                // Opened for reading and writing so that the file is not truncated. Only one byte
                // changes and the size stays the same.
                std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
                // Offset 3 is the fourth byte, the last one of the signature a zip file starts
                // with.
                f.seekp(3);
                f.put('\x05');
            }
        });
        holder.let_go_once_waited();
        EXPECT_FALSE(t.pass());
    }
    EXPECT_TRUE(t.log->has_exact(logging::WARNING, "Pass 6: success gate declined Roads; deferring to later retry passes."))
        << t.log->all();
    EXPECT_FALSE(t.run.success(t.item.id));
    EXPECT_TRUE(t.run.queued_rbt(t.item.id)) << "the recorder queued the item again";
    EXPECT_TRUE(t.run.files().empty()) << "the recorder deleted the archive";
    EXPECT_TRUE(t.run.results_for(t.item.id).empty());
    // No "exported" line either: the pass has to go by the recorder's answer and not by the move
    // having worked.
    EXPECT_EQ(own_exported_lines(t.run), 0u);
}

TEST(Pass6TempFgdb, SearchSlowerThanItsLimitIsAbandonedAndNeverAnswersALaterItem) {
    Pass6Run t;
    // The limit races real HTTP work, so this test waits on the real clock: a fake one skips
    // past a short limit before a loaded machine has even sent the request.
    set_clock(nullptr);
    // Replaces the 3600 seconds set by `t`. The search is held back for 1.5 seconds against a
    // limit of 0.4, so it cannot answer in time.
    SearchLimit limit(0.4);
    // Both services' temporary items are there; the first search answers too late.
    t.leftovers.add({.title = exact_title("Roads"), .owner = "alice", .service = one_layer_service(40)});
    // Rivers is second in the list and gets no temporary item. If the late answer for Roads were
    // taken for its own, Rivers would wrongly get an archive.
    const auto rivers = t.run.add_service_item("svc2", "Rivers", one_layer_service(40));
    t.run.discovered(rivers);
    {
        std::lock_guard lock(t.run.state->threadLock);
        t.run.state->export_f_in_process.push_back(rivers);
    }
    t.leftovers.slow_searches(1500ms);

    EXPECT_FALSE(t.pass());

    EXPECT_FALSE(t.run.success(t.item.id)) << "its answer came after the limit";
    EXPECT_FALSE(t.run.success(rivers.id)) << "Rivers has no temporary item, and never gets Roads' late answer";
    EXPECT_EQ(t.leftovers.data_reads(), 0);
    EXPECT_TRUE(t.log->has("Pass 6 temp FGDB search: gave up waiting after", logging::WARNING)) << t.log->all();
    // The abandoned search ends in real time; its answer still changes nothing.
    for (int i = 0; i < 400 && !t.log->has("finished in the background after it was abandoned"); ++i)
        std::this_thread::sleep_for(5ms);
    // The loop above allows up to 400 x 5 ms, about 2 seconds, for the abandoned search to end,
    // longer than its 1.5 second delay.
    EXPECT_TRUE(t.log->has("Pass 6 temp FGDB search: finished in the background after it was abandoned"));
    // Checked again now that the late answer has arrived, since the checks above ran before it and
    // could not show that it is ignored.
    EXPECT_FALSE(t.run.success(t.item.id));
    EXPECT_EQ(t.leftovers.data_reads(), 0);
    EXPECT_TRUE(t.run.files().empty());
}

TEST(Pass6TempFgdb, WorkListFailedItemsLeaveAndACancelStopsTheWalk) {
    {
        Pass6Run t;
        const auto gone = t.run.add_service_item("svc9", "Gone", one_layer_service(4));
        {
            std::lock_guard lock(t.run.state->threadLock);
            t.run.state->export_f_in_process.push_back(gone);
        }
        // A final failure makes the item resolved, so the pass takes it off the list before the
        // walk and spends no search on it.
        harvest::_mark_item_failed(t.run.state, gone, "lost", {.is_final = true});
        EXPECT_FALSE(t.pass());
        EXPECT_FALSE(contains_item(t.run.locked(&BackupState::export_f_in_process), gone.id));
        EXPECT_TRUE(t.in_flight()) << "an unresolved item stays";
        EXPECT_EQ(t.searches(), 1u) << "only the unresolved item is searched for";
        EXPECT_TRUE(t.log->has_exact(logging::INFO, "RTR TEMP CALLED"));
        EXPECT_EQ(t.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 6: Temp FGDB downloads"));
    }
    {
        Pass6Run t;
        // Without a registry there are no outcomes to filter by, so the item stays on the list and
        // is searched for as usual.
        t.run.state->item_registry.reset();
        EXPECT_FALSE(t.pass()) << "a run without a registry filters nothing and still works";
        EXPECT_TRUE(t.in_flight());
        EXPECT_EQ(t.searches(), 1u);
    }
    {
        Pass6Run t;
        // A usable leftover is waiting, so the missing search and the missing success can only be
        // due to the cancel.
        t.leftovers.add({.title = exact_title("Roads"), .owner = "alice", .service = one_layer_service(40)});
        t.run.state->_cancelled = true;
        EXPECT_TRUE(t.pass());
        EXPECT_EQ(t.searches(), 0u);
        EXPECT_TRUE(t.log->has("RECONCILIATION: total=", logging::INFO));
        EXPECT_FALSE(t.run.success(t.item.id));
    }
}

TEST(Pass6TempFgdb, AnErrorEndsOnlyThatItemsAttemptAndRemovesItsCandidate) {
    Pass6Run t;
    t.leftovers.add({.title = exact_title("Roads"), .owner = "alice", .service = one_layer_service(40)});
    // Rivers is listed after Roads, so its success shows that the error on Roads did not end the
    // walk.
    const auto rivers = t.run.add_service_item("svc2", "Rivers", one_layer_service(40));
    t.run.discovered(rivers);
    {
        std::lock_guard lock(t.run.state->threadLock);
        t.run.state->export_f_in_process.push_back(rivers);
    }
    t.leftovers.add({.title = exact_title("Rivers"), .owner = "alice", .service = one_layer_service(40)});
    // A folder where Roads' archive goes: the move onto it fails.
    fs::create_directories(t.final_path() / "in the way");

    EXPECT_FALSE(t.pass());

    EXPECT_FALSE(t.run.success(t.item.id));
    // The download itself works, and the error comes only from the move onto the blocked name. By
    // then the candidate is on disk, so this path has to delete it.
    EXPECT_EQ(t.log->find("Exception on download retry: ", logging::ERROR).size(), 1u) << t.log->all();
    EXPECT_TRUE(t.run.success(rivers.id)) << "the walk went on";
    std::vector<std::string> expected{"Feature Service/Rivers_svc2.zip"};
    EXPECT_EQ(t.run.files(), expected) << "Roads' candidate was removed";
}

}  // namespace
}  // namespace vellumir::testing
