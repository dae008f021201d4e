// The tracked download every path of the static route hands its file to (the item listed among
// the active downloads while it runs, a file held by another attempt, a download superseded by
// another export), the transfer a test may replace, and the success marking of a finished file.

#include "harvest/static/static_route.hpp"

#include "companions/item/item_types.hpp"
#include "companions/runtime/synchronized.hpp"
#include "download/download.hpp"

namespace vellumir::harvest {
namespace {

Synchronized<StaticTransfer>& transfer_slot() {
    static auto* slot = new Synchronized<StaticTransfer>();
    return *slot;
}

}  // namespace

void set_static_transfer(StaticTransfer transfer) { transfer_slot().set(std::move(transfer)); }

namespace static_route {
namespace {

std::string run_transfer(const StatePtr& state, const std::string& url, const std::string& save_path,
                         const PortalItem& item) {
    auto fn = transfer_slot().get();
    if (fn) return fn(state, url, save_path, item);
    return download::download_with_resume(state, url, save_path, item);
}

}  // namespace

std::optional<std::string> StaticRoute::tracked_download(const std::string& url, const std::string& save_path,
                                                         const std::string& trace_prefix) {
    {
        std::lock_guard lock(state_->threadLock);
        state_->active_downloads.push_back(item_);
    }
    struct Untrack {
        const StatePtr& state;
        const RecordText& id;
        ~Untrack() {
            std::lock_guard lock(state->threadLock);
            remove_first(state->active_downloads, id);
        }
    } untrack{state_, item_.id};

    std::string status;
    try {
        status = run_transfer(state_, url, save_path, item_);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::permission_denied) throw;
        logger().info(fmt::format("PermissionError on download for {} (turn={}) - another thread likely owns this file",
                                  title_type(), turn_));
        if (trace_prefix == "direct" && turn_ == 1) return std::nullopt;
        if (state_->verbose) print("Download already in process for " + title_type() + ". ");
        queue_retry();
        exit_trace(trace_prefix == "direct" ? "permission_error_to_retry" : trace_prefix + "_permission_error_to_retry");
        end();
    }
    if (status == download::kSuperseded) {
        trace(kExit, "outcome=superseded_by_completed_export (" + trace_prefix + ")");
        end();
    }
    return status;
}

void StaticRoute::mark_success_and_cleanup(const std::string& trace_outcome) {
    if (same_item_type(item_.type, "Form")) {
        std::lock_guard lock(state_->threadLock);
        state_->form_items.push_back(item_);
    } else {
        state_->add_item_by_type(item_.type, item_.id);
    }
    _mark_item_success(state_, item_);
    {
        std::lock_guard lock(state_->threadLock);
        state_->retry_items.remove_first(item_.id);
    }
    exit_trace(trace_outcome);
}

}  // namespace static_route
}  // namespace vellumir::harvest
