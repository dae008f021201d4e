// The time limit around token creation. Kept apart from the run state's header, which clashes
// with the time-limit wrapper's header over the name of the default run limit.

#include "auth/detail.hpp"

#include "companions/runtime/timeout.hpp"

namespace vellumir::auth::detail {

std::optional<std::string> run_token_call_bounded(double seconds, const std::string& folder,
                                                  std::function<void()> on_thread_start,
                                                  std::function<std::string()> body) {
    TimedCall call;
    call.folder = folder;
    call.operation = "create_token";
    call.on_thread_start = std::move(on_thread_start);
    auto result = run_with_timeout<std::string>(timeout(seconds), call,
                                                [body = std::move(body)](const CancelToken&) { return body(); });
    return std::move(result.value);
}

}  // namespace vellumir::auth::detail
