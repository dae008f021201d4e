#pragma once
// A run against the fake portal over HTTPS in which a hosted feature service can be exported in
// the lower-fidelity formats: the Item Export fake with its other-format hook, item deletion
// and update, an inventory file, a backup folder and the fake clock.

#include "companions/ledgers/inventory.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/utf8.hpp"
#include "harvest/fallback/fallback_route.hpp"
#include "support/fallback_fakes.hpp"
#include "harvest/item_export/test_item_export_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vellumir::harvest::testing {

class FallbackRun : public ItemExportRun {
public:
    FallbackRun() : fallback(run.portal(), exports) {
        auto [w, f] = setup_inventory_csv(*run.state, dir_.path());
        writer = w;
        file = f;
        run.state->username = "admin";
        fallback.set_creation_time(kCreatedInRun);
    }

    // A hosted service "Roads" (id "fs1") owned by the signed-in account.
    PortalItem roads(const std::string& id = "fs1", const std::string& title = "Roads") {
        return add(id, title, one_layer_service(3));
    }

    FallbackContext context(const PortalItem& item, bool with_inventory = true) {
        FallbackContext ctx{run.state, config, item, nullptr, nullptr};
        if (with_inventory) {
            ctx.csv_writer = writer;
            ctx.csv_file = file;
        }
        return ctx;
    }

    // The inventory file's text so far.
    std::string inventory() {
        file->flush();
        std::ifstream in(dir_.path() / std::string(kInventoryTempName));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path backup() const { return run.state->dirName; }

    std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    template <class Entry>
    bool listed(const std::vector<Entry> BackupState::*list, const std::string& id) {
        auto lock = run.state->lock();
        return contains_item((*run.state).*list, id);
    }

    std::string api_status(const std::string& id) {
        auto lock = run.state->lock();
        const auto it = run.state->api_status.find(id);
        return it == run.state->api_status.end() ? "<none>" : it->second;
    }

    FallbackExports fallback;
    std::shared_ptr<CsvWriter> writer;
    std::shared_ptr<InventoryFile> file;

private:
    TempDir dir_{"vellumir-fallback"};
};

// Whether a console line the run printed holds `fragment`.
inline bool console_has(const HarvestRun& run, const std::string& fragment) {
    const auto lines = run.console();
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

// The text of the error `fn` raised, "<none>" when it returned, "<early return>" for the route's
// signal.
template <class F>
std::string raised(F&& fn) {
    try {
        fn();
        return "<none>";
    } catch (const FallbackReturn&) {
        return "<early return>";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace vellumir::harvest::testing
