#pragma once
// A seeded random mix of faults for one whole run: which endpoints of the portal answer what and
// when (rate limits with Retry-After, expired tokens, dropped connections, server errors, broken
// JSON, lost and failed jobs, calls that hang past the run's time limits), archives that arrive
// cut short or corrupt, a full drive, a cancellation at a random moment of a random phase, and
// memory under the engine's floor for a stretch of the run's clock.
// The same seed always draws the same mix; what it drew is written out for a failure message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companions/run/state.hpp"
#include "e2e/e2e_world.hpp"
#include "support/static_download_fakes.hpp"

namespace vellumir::testing::e2e {

inline constexpr const char* kPdf = "5e1d0000000000000000000000000004";
inline constexpr const char* kTracking = "6d2e0000000000000000000000000002";
inline constexpr const char* kTiles = "5e1d0000000000000000000000000201";

// An endpoint of the portal a fault can be scripted on, by the path pattern the fake matches.
struct Endpoint {
    const char* name;
    const char* pattern;
    bool job_poll = false;  // a job's status: may be lost or failed
    bool may_hang = false;  // a call of the export phase that the routes' time limits cover
};

inline const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> list = {
        {"sign-in", "/sharing/rest/generateToken"},
        {"portal self", "/sharing/rest/portals/self"},
        {"search", "/sharing/rest/search"},
        {"user content", "/sharing/rest/content/users/[^/]+"},
        {"item record", "/sharing/rest/content/items/[^/]+"},
        {"item data", "/sharing/rest/content/items/[^/]+/data", false, true},
        {"item export", "/sharing/rest/content/users/[^/]+/export"},
        {"item export status", "/sharing/rest/content/users/[^/]+/items/[^/]+/status", true, true},
        {"item delete", "/sharing/rest/content/users/[^/]+/items/[^/]+/delete"},
        {"service root", ".*/FeatureServer"},
        {"service layer", ".*/FeatureServer/[0-9]+(/query)?"},
        {"definition update", ".*/admin/services/.*/updateDefinition"},
        {"create replica", ".*/FeatureServer/createReplica"},
        {"replica job", ".*/FeatureServer/jobs/[^/]+", true, true},
        {"replica result", ".*/FeatureServer/jobs/[^/]+/result\\.zip", false, true},
        {"tile settings edit", ".*/admin/services/.*/MapServer/edit"},
        {"tile export", ".*/MapServer/exportTiles"},
        {"tile job", ".*/MapServer/(exportTiles/)?jobs/[^/]+", true, true},
        {"tile package", "/tile-packages/[^/]+", false, true},
    };
    return list;
}

// Cancels the run once it has entered its `phase_ordinal`-th distinct phase and looked at the
// cancel hook `checks` more times there. Notes where it cancelled.
struct CancelPlan {
    int phase_ordinal = 0;
    int checks = 0;
    std::mutex mutex;
    std::vector<std::string> phases_seen;
    int seen_in_phase = 0;
    std::string cancelled_in;  // empty until it cancelled
};

class FaultMix {
public:
    explicit FaultMix(std::uint32_t seed) : seed_(seed), rng_(seed) {}

    // Changes of the organization the fakes read when they start: tile jobs and packages.
    void shape_org(nlohmann::json& org) {
        for (auto& item : org.at("items")) {
            if (item.value("id", "") != kTiles || !chance(0.3)) continue;
            auto& tile = item["tile"];
            switch (pick(3)) {
                case 0: tile["package"] = "corrupt"; note("tile package corrupt"); break;
                case 1: tile["package"] = "500"; note("tile package answers 500"); break;
                default: tile["final"] = "esriJobFailed"; note("tile job fails"); break;
            }
        }
    }

    // A small drive for the backups (on a machine that may mount one), or none.
    std::string drive_size() {
        if (!chance(0.12)) return {};
        // The backup of the small organization takes some 200 KB.
        static const char* sizes[] = {"8k", "24k", "48k", "96k", "144k"};
        const std::string size = sizes[pick(5)];
        note("backups on a " + size + " drive that reports plenty of free space");
        return size;
    }

    void arm(World& world) {
        FakePortal& portal = world.portal();
        // Endpoint faults, each after a few normal answers.
        std::map<std::string, std::vector<Fault>> scripts;
        const int count = 2 + pick(5);
        for (int i = 0; i < count; ++i) {
            const Endpoint& e = endpoints()[pick(static_cast<int>(endpoints().size()))];
            auto& list = scripts["^" + std::string(e.pattern) + "$"];
            const int skip = pick(4);
            for (int k = 0; k < skip; ++k) list.push_back(Fault::ok());
            const std::string what = add_fault(e, list);
            note(std::string(e.name) + ": " + std::to_string(skip) + " ok, then " + what);
        }
        for (auto& [pattern, faults] : scripts) portal.script(pattern, faults);

        // Archives that arrive broken.
        if (chance(0.35)) {
            static const std::vector<std::pair<FakeReplicas::Result, const char*>> results = {
                {FakeReplicas::Result::Cut, "cut"},         {FakeReplicas::Result::NotZip, "not a zip"},
                {FakeReplicas::Result::Version5, "unreadable tables"}, {FakeReplicas::Result::Shortfall, "short of rows"},
                {FakeReplicas::Result::ZeroRows, "empty"},  {FakeReplicas::Result::Forbidden, "403"},
            };
            std::vector<FakeReplicas::Result> scripted;
            std::string names;
            for (int n = 1 + pick(3); n > 0; --n) {
                const auto& r = results[pick(static_cast<int>(results.size()))];
                scripted.push_back(r.first);
                names += std::string(names.empty() ? "" : ", ") + r.second;
            }
            world.fakes().replicas.script_results(scripted);
            note("replica results: " + names);
        }
        if (chance(0.3)) {
            const std::size_t bytes = 64 + static_cast<std::size_t>(pick(2000));
            world.fakes().item_exports.cut_whole_downloads(bytes);
            note("Item Export downloads cut after " + std::to_string(bytes) + " bytes");
        }
        if (chance(0.25)) {
            std::vector<FakeResponse> answers;
            for (int n = 1 + pick(2); n > 0; --n) {
                auto corrupt = FakeResponse::bytes(small_zip("a.gdb/a0000000a.gdbtable", std::string(200, 'x')), "application/zip");
                corrupt.body.resize(corrupt.body.size() / 2);
                answers.push_back(corrupt);
            }
            note("Item Export downloads: " + std::to_string(answers.size()) + " truncated archive(s) answered as whole");
            world.fakes().item_exports.script_downloads(std::move(answers));
        }
        if (chance(0.3)) {
            static const std::vector<std::pair<FallbackExports::Payload, const char*>> payloads = {
                {FallbackExports::Payload::CorruptZip, "a corrupt zip"}, {FallbackExports::Payload::Dropped, "a cut stream"},
                {FallbackExports::Payload::Empty, "nothing"},           {FallbackExports::Payload::Html, "an HTML page"},
                {FallbackExports::Payload::SqliteNoContents, "SQLite without contents"},
            };
            const auto& p = payloads[pick(static_cast<int>(payloads.size()))];
            world.fakes().fallbacks.script(kTracking, "GeoPackage", {.payload = p.first});
            note(std::string("tracking GeoPackage: ") + p.second);
        }
        if (chance(0.3)) cut_pdf(world, 1 + pick(3));

        // The drive: a real one that fills up, or a free-space reading that drops below the floor.
        if (world.small_drive()) {
            set_free_space_probe([](const std::string&) { return std::uint64_t{500} << 30; });
        } else if (chance(0.1)) {
            const int reads = pick(40);
            auto count = std::make_shared<std::atomic<int>>(0);
            set_free_space_probe([count, reads](const std::string&) {
                return ++*count > reads ? std::uint64_t{1} << 20 : std::uint64_t{500} << 30;
            });
            note("free space drops below the floor after " + std::to_string(reads) + " readings");
        }

        if (chance(0.35)) {
            cancel_ = std::make_shared<CancelPlan>();
            cancel_->phase_ordinal = pick(12);
            cancel_->checks = pick(40);
            note("cancel in the run's phase #" + std::to_string(cancel_->phase_ordinal) + " after " +
                 std::to_string(cancel_->checks) + " checks");
            std::weak_ptr<BackupState> weak = world.state();
            auto plan = cancel_;
            world.state()->cancel_check = [weak, plan] {
                const auto st = weak.lock();
                if (!st) return false;
                if (st->_cancelled.load()) return true;
                const std::string phase = st->current_phase.get().value_or("");
                std::lock_guard lock(plan->mutex);
                if (plan->phases_seen.empty() || plan->phases_seen.back() != phase) {
                    plan->phases_seen.push_back(phase);
                    plan->seen_in_phase = 0;
                }
                if (static_cast<int>(plan->phases_seen.size()) - 1 == plan->phase_ordinal &&
                    plan->seen_in_phase++ == plan->checks) {
                    plan->cancelled_in = phase;
                    st->_cancelled = true;
                }
                return st->_cancelled.load();
            };
        }

        // Memory under the floor (8 % available: under pressure, not critical) for a stretch of
        // the run's clock, from its start or later. Drawn last, so the draws before it are the
        // same for every seed as they were before it was drawn.
        if (chance(0.25)) {
            const double from = 5.0 * pick(4);
            memory_low_ = {from, from + 30 + pick(300)};
            world.memory().low_between(memory_low_->first, memory_low_->second, RunMemory::kTotalKb * 8 / 100);
            note("memory under the floor from " + std::to_string(static_cast<int>(memory_low_->first)) + " s to " +
                 std::to_string(static_cast<int>(memory_low_->second)) + " s of the run's clock");
        }
    }

    // From when to when (seconds of the run's clock) memory is low, when the seed drew it.
    const std::optional<std::pair<double, double>>& memory_low() const { return memory_low_; }

    // What the seed drew, and where a cancellation struck.
    std::string describe() const {
        std::string out = "seed " + std::to_string(seed_) + ":\n";
        for (const auto& n : notes_) out += "  - " + n + "\n";
        if (cancel_) {
            std::lock_guard lock(cancel_->mutex);
            out += "  cancelled in: " + (cancel_->cancelled_in.empty() ? std::string("(never)") : cancel_->cancelled_in) + "\n";
        }
        return out;
    }

    // How long a hanging call is held on the run's clock: past every time limit of the run (the
    // portal lets it go sooner when it stops).
    static constexpr auto kHang = std::chrono::hours(12);

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    void note(std::string text) { notes_.push_back(std::move(text)); }

    // Appends one fault (several calls' worth for a storm) and names it.
    std::string add_fault(const Endpoint& e, std::vector<Fault>& list) {
        const int kinds = 5 + (e.job_poll ? 1 : 0) + (e.may_hang ? 1 : 0);
        int kind = pick(kinds);
        if (kind == 5 && !e.job_poll) kind = 6;
        switch (kind) {
            case 0: {
                static const char* waits[] = {"1", "7", "45", "120", "900"};
                const char* wait = waits[pick(5)];
                const int n = 2 + pick(4);
                for (int k = 0; k < n; ++k) list.push_back(Fault::status(429).retry_after(wait));
                return std::to_string(n) + " x 429 (Retry-After " + wait + ")";
            }
            case 1: {
                const int n = 1 + pick(2);
                for (int k = 0; k < n; ++k) list.push_back(pick(2) ? Fault::invalid_token() : Fault::status(498));
                return std::to_string(n) + " x 498";
            }
            case 2: {
                const int n = 1 + pick(2);
                for (int k = 0; k < n; ++k) list.push_back(Fault::drop());
                return std::to_string(n) + " x dropped connection";
            }
            case 3: {
                static const int codes[] = {500, 502, 503, 504};
                const int code = codes[pick(4)];
                const int n = 1 + pick(3);
                for (int k = 0; k < n; ++k)
                    list.push_back(pick(2) ? Fault::status(code) : Fault::envelope(code, "Server error"));
                return std::to_string(n) + " x " + std::to_string(code);
            }
            case 4:
                list.push_back(Fault::malformed_json());
                return "cut-off JSON";
            case 5:
                if (pick(2)) {
                    list.push_back(Fault::status(404));
                    return "job lost (404)";
                }
                list.push_back(Fault::status(200).body(pick(2) ? R"({"status": "failed"})" : R"({"status": "Failed"})"));
                return "job failed";
            default:
                list.push_back(Fault::delay(kHang));
                return "a call that hangs";
        }
    }

    // The PDF's first reads declare the whole file and close part of the way through.
    void cut_pdf(World& world, int times) {
        std::optional<DataAnswer> answer;
        world.portal().with_org([&](FakeOrg& org) { answer = sample_data_answer(*org.find_item(kPdf)); });
        if (!answer) return;
        auto left = std::make_shared<std::atomic<int>>(times);
        const DataAnswer file = *answer;
        world.portal().add_route("GET", std::string("/sharing/rest/content/items/") + kPdf + "/data",
                                 [left, file](const FakeRequest&) {
                                     auto r = FakeResponse::bytes(file.body, file.content_type);
                                     if (file.disposition) r.headers.push_back({"Content-Disposition", *file.disposition});
                                     r.honour_range = true;
                                     if (left->fetch_sub(1) > 0) r.cut_after = file.body.size() / 3;
                                     return r;
                                 });
        note("PDF body cut short " + std::to_string(times) + " time(s)");
    }

    std::uint32_t seed_;
    std::mt19937 rng_;
    std::vector<std::string> notes_;
    std::shared_ptr<CancelPlan> cancel_;
    std::optional<std::pair<double, double>> memory_low_;
};

}  // namespace vellumir::testing::e2e
