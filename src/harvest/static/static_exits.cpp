// The two ends of the general path that the route's error layers hand an item to: an error that
// left the general path, and a general path that returned without deciding the item.

#include "harvest/static/static_route.hpp"

#include "companions/runtime/errors.hpp"

namespace vellumir::harvest::static_route {

void StaticRoute::handle_inner_exception(const std::exception& e) {
    const auto text = _sanitize_error(e);
    logger().error("Export exception for " + title_type() + " " + item_.id + ": " + demangled_type_name(e) + ": " +
                   text + " [01]");
    if (turn_ != 1) {
        print("[!] " + title_type() + " could not be accessed. (item " + progress() + ") [9822] ");
        logger().error(title_type() + " could not be accessed. (item " + progress() + ") [9822]");
        fail_final("Export exception: " + text.substr(0, 100));
        exit_trace("inner_exception_final");
        end("Backup error");
    }
    queue_retry();
    exit_trace("inner_exception_retry");
    end();
}

void StaticRoute::handle_fallthrough() {
    logger().warning("Fallthrough: file missing or empty for " + item_.title + " (save_path=unset)");
    exit_trace("fallthrough_invalid_file");
    if (turn_ != 1) {
        fail_final("Server returned an invalid file (missing, empty, or corrupt)");
        end("Backup error");
    }
    queue_retry();
    end();
}

}  // namespace vellumir::harvest::static_route
