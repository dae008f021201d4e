// A download that holds an export's metadata instead of the item's data: the item is recorded
// as an invalid item and the route ends.

#include "harvest/static/static_route.hpp"

#include "companions/run/item_registry.hpp"
#include "harvest/verification/verification.hpp"

namespace vellumir::harvest::static_route {

// Has no effect when the check yields no source or an empty one, so the caller goes on with its
// own handling of the file. Otherwise this step is terminal: it finishes in end(), which throws
// EarlyReturn, and nothing after the call runs.
void StaticRoute::handle_metadata_stub(const std::string& check_path) {
    auto source = _is_export_metadata_stub(check_path);
    if (!source || source->empty()) return;
    print("[INVALID] " + title_type() + " - contains export metadata instead of data. (item " + progress() + ")");
    logger().info(title_type() + " is an invalid export metadata stub (source service: " + *source + "). (item " +
                  progress() + ")");
    {
        // The processed test and the increment share one lock, so no other holder of threadLock
        // can get in between them.
        std::lock_guard lock(state_->threadLock);
        if (!is_processed(*state_, item_.id)) state_->increment_item_no();
    }
    try {
        if (state_->item_registry)
            state_->item_registry->update_status(item_.id, ItemStatus::SKIPPED,
                                                 {.skip_category = SkipCategory::INVALID,
                                                  .error_message = "Invalid item (export metadata stub)"});
    } catch (const std::exception& e) {
        // A registry error is only logged, so the route still reaches its end with the
        // invalid-item result.
        logger().debug(fmt::format("registry update_status SKIPPED(INVALID) failed for {}: {}", item_.id,
                                   _sanitize_error(e)));
    }
    exit_trace("export_metadata_stub");
    end("Invalid item (export metadata stub)");
}

}  // namespace vellumir::harvest::static_route
