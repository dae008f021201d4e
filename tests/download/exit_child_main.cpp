// A process whose detached workers are still sleeping, locking target paths, logging and reading
// the engine's tables when main returns, as abandoned downloads and token workers can be. The
// exit-time test runs it many times under the sanitizers: it must end cleanly every time.
//
// Usage: exit_child <scratch folder>

#include "auth/auth.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/error_log.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/runtime/threads.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

using namespace vellumir;

namespace {

constexpr int kWorkers = 8;
constexpr int kRoundsBeforeExit = 3;

// Keeps the last line of the records it gets, so formatting a record is part of every log call.
class LastLineHandler : public logging::Handler {
public:
    void emit(const logging::LogRecord& record) override {
        const std::string line = logging::format_line(record);
        std::lock_guard lock(mutex_);
        last_ = line;
    }

private:
    std::mutex mutex_;
    std::string last_;
};

std::atomic<int> g_rounds{0};

void work(const std::string& folder, int n) {
    auto& log = logging::get_logger("download");
    const std::string target = folder + "/target-" + std::to_string(n % 3) + ".zip";
    const std::string url = "https://org.example.com/file.zip?f=json&token=secret-" + std::to_string(n);
    const auto failure = std::make_exception_ptr(std::runtime_error("worker failure"));
    for (long round = 0;; ++round) {
        sleep_for(0.0005);
        {
            auto lock = download::download_target_lock(target, 0.01);
            if (lock.acquired()) (void)download::detail::_claim_download_target(url, target);
        }
        log.warning("worker " + std::to_string(n) + " at " + std::to_string(monotonic_now()) + ": " +
                    download::_sanitize_url(url));
        (void)download::detail::_has_attachmentid("ATTACHMENTID");
        (void)download::detail::_is_service_metadata_table("GDB_ServiceItems");
        (void)download::detail::_get_user_tables(std::vector<std::string>{"a00000009.gdbtable"});
        (void)memory_pressure_ok();
        (void)get_chunk_size_kb();
        (void)is_warning_flag("gpkg_only");
        mark_failure_handled(failure);
        (void)auth::online_endpoints();
        if (round % 64 == 0) write_error_log("worker " + std::to_string(n) + " still busy", "exit-child");
        if (round == kRoundsBeforeExit) g_rounds.fetch_add(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: exit_child <scratch folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    set_error_log_save_path(folder);
    logging::root().set_level(logging::DEBUG);
    logging::root().add_handler(std::make_shared<LastLineHandler>());
    for (int n = 0; n < kWorkers; ++n)
        start_detached_thread("exit-worker-" + std::to_string(n), [folder, n] { work(folder, n); });
    // Every worker is well into its loop when the process starts to exit.
    while (g_rounds.load() < kWorkers) sleep_for(0.001);
    return 0;
}
