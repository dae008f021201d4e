#pragma once
// A run against the fake portal over HTTPS that the whole Item Export route can work through: a
// hosted feature service owned by the signed-in account, its export, job and data endpoints,
// item deletion, a backup folder, and the detail-file entries scripted away.

#include "auth/auth.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "export/capabilities.hpp"
#include "harvest/item_export/item_export_route.hpp"
#include "harvest/routes.hpp"
#include "harvest/harvest_fixture.hpp"
#include "harvest/replica/replica_fixture.hpp"
#include "support/fake_capabilities.hpp"
#include "support/item_export_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vellumir::harvest::testing {

using namespace vellumir::testing;

// A second after the run's clean-up stamp (1800000000), in milliseconds.
inline constexpr std::int64_t kCreatedInRun = 1'800'000'001'000;

class ItemExportRun {
public:
    explicit ItemExportRun(bool is_agol = true)
        : run(auth_org(), is_agol), exports(run.portal()), caps(run.portal()), routes_(quiet_detail_routes()) {
        config = std::make_shared<BackupConfig>();
        config->get_empty = true;
        run.state->dirName = (dir_.path() / "backup").string();
        run.state->cleanup_time = "1800000000";
        // The portal makes the run's temporary items after the run began, as its clean-ups check.
        exports.set_creation_time(kCreatedInRun);
        std::filesystem::create_directories(run.state->dirName);
        set_item_export_reconnect_wait(1);
    }
    ~ItemExportRun() { set_item_export_reconnect_wait(30); }

    // A hosted service the signed-in account owns (so Item Export may be used on it).
    PortalItem add(const std::string& id, const std::string& title, FakeService service,
                   const std::string& owner = "admin") {
        PortalItem item = run.add_service_item(id, title, std::move(service), kServicesHost, owner);
        run->with_org([&](FakeOrg& org) { org.items.back().typeKeywords = {"Hosted Service"}; });
        item.typeKeywords = {"Hosted Service"};
        return item;
    }

    RouteAnswer call(const PortalItem& item, int turn = 1, std::shared_ptr<const CancelToken> cancel = nullptr) {
        return export_fs_route(run.state, config, item, "", turn, std::move(cancel));
    }

    // A route context as the route body fills it, for calling one step.
    ItemExportContext context(const PortalItem& item, int turn = 1) {
        ItemExportContext ctx;
        ctx.state = run.state;
        ctx.config = config;
        ctx.item = item;
        ctx.turn = turn;
        ctx.item_id = item.id;
        ctx.item_title = item.title;
        ctx.item_owner = item.owner;
        ctx.item_type = item.type;
        ctx.item_url = item.url;
        ctx.item_typeKeywords = item.typeKeywords;
        ctx.hasattach = false;
        return ctx;
    }

    std::filesystem::path export_folder() const { return std::filesystem::path(run.state->dirName) / "Feature Service"; }

    bool queued_for_replica(const std::string& id) {
        auto lock = run.state->lock();
        return contains_item(run.state->send_to_replica, id);
    }
    bool in_process(const std::string& id) {
        auto lock = run.state->lock();
        return contains_item(run.state->export_f_in_process, id);
    }
    std::string failure_reason(const std::string& id) {
        auto lock = run.state->lock();
        const auto it = run.state->failure_reasons.find(id);
        return it == run.state->failure_reasons.end() ? "<none>" : it->second;
    }
    ItemStatus status(const std::string& id) { return run.state->item_registry->get(id)->status(); }
    std::vector<std::string> temp_items() { return temporary_items(run.portal()); }
    // The temporary items once a deletion has had its chance: the route's clean-up waits for it
    // on the fake clock, where its limit can pass before a slow (loaded) delete ends; the abandoned
    // delete still ends, so wait for it in real time.
    std::vector<std::string> temp_items_after_cleanup() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto left = temp_items();
        while (!left.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = temp_items();
        }
        return left;
    }

    HarvestRun run;
    FakeItemExports exports;
    FakeCapabilities caps;
    std::shared_ptr<BackupConfig> config;

private:
    TempDir dir_{"vellumir-item-export"};
    ScopedRoutes routes_;
};

// Whether any of the lines matches the regular expression `pattern`.
inline bool any_line(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex re(pattern);
    return std::ranges::any_of(lines, [&](const std::string& l) { return std::regex_search(l, re); });
}

// The detail of the item's last EXIT_EXPORT_FS trace line, or "<none>".
inline std::string exit_trace(const LogCapture& logs, const std::string& id) {
    return last_trace(logs, id, "EXIT_EXPORT_FS");
}

}  // namespace vellumir::harvest::testing
