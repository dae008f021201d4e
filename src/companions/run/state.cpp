#include "companions/run/state.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/runtime/timeout.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/net/token_router.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/runtime/virtual_clock.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace vellumir {

std::map<std::string, std::string> BackupState::LayerListTexts::get() const {
    std::map<std::string, std::string> out;
    ids_.with([&](const auto& ids) {
        for (const auto& [map_id, layers] : ids) out.emplace(map_id.str(), pyfmt::py_list(layers.vec()));
    });
    return out;
}

// ---- BoundedSemaphore ----

BoundedSemaphore::BoundedSemaphore(int permits) : max_(permits), free_(permits) {
    if (permits < 1) throw std::invalid_argument("BoundedSemaphore needs at least one permit");
}

void BoundedSemaphore::acquire() {
    std::unique_lock lock(mutex_);
    wait_idle(cv_, lock, [this] { return free_ > 0; });
    --free_;
}

bool BoundedSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
}

bool BoundedSemaphore::try_acquire_for(double seconds) {
    // Short slices keep a release noticed quickly while the wait itself runs on the
    // replaceable clock, so tests can cover long waits without sleeping.
    constexpr double kSlice = 0.05;
    const double deadline = monotonic_now() + seconds;
    for (;;) {
        if (try_acquire()) return true;
        const double remaining = deadline - monotonic_now();
        if (remaining <= 0) return false;
        sleep_for(std::min(kSlice, remaining));
    }
}

void BoundedSemaphore::release() {
    {
        std::lock_guard lock(mutex_);
        if (free_ >= max_) throw std::logic_error("BoundedSemaphore released too many times");
        ++free_;
    }
    cv_.notify_one();
}

int BoundedSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return free_;
}

int& SemaphorePermit::held(const BoundedSemaphore* sem) {
    thread_local std::map<const BoundedSemaphore*, int> counts;
    return counts[sem];
}

// ---- RunThread ----

std::shared_ptr<RunThread> RunThread::start(std::string name, std::function<void()> fn) {
    std::shared_ptr<RunThread> t(new RunThread());
    auto done = t->done_;
    t->thread_ = start_named_thread(std::move(name), [fn = std::move(fn), done] {
        struct MarkDone {
            std::shared_ptr<std::atomic<bool>> flag;
            ~MarkDone() { flag->store(true); }
        } mark{done};
        fn();
    });
    return t;
}

RunThread::~RunThread() {
    if (thread_.joinable()) {
        // The thread may hold the last reference to what owns this object; it cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else if (done_->load())
            thread_.join();
        else
            thread_.detach();
    }
}

bool RunThread::finished() const { return done_->load(); }

bool RunThread::join_for(double seconds) {
    const double deadline = monotonic_now() + seconds;
    while (!done_->load()) {
        const double remaining = deadline - monotonic_now();
        if (remaining <= 0) return false;
        sleep_for(std::min(0.05, remaining));
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

// ---- BackupState ----

BackupState::BackupState()
    : semaphore(std::make_shared<BoundedSemaphore>(4)),
      token_router(std::make_shared<TokenRouter>()),
      item_registry(std::make_shared<ItemRegistry>()) {}

BackupState::~BackupState() { forget_temp_items_left(*this); }

void BackupState::update_scheduled_status(const std::optional<std::string>& phase,
                                          const std::optional<std::string>& current_item,
                                          const std::optional<std::string>& current_item_type) {
    if (status_writer) status_writer->update(phase, current_item, current_item_type);
}

bool BackupState::set_scan_progress(const std::string& text) {
    scan_progress.set(text);
    const auto writer = status_writer;
    if (!writer) return true;
    try {
        writer->set_scan_progress(text);
        return true;
    } catch (const std::exception&) {
    }
    try {
        writer->status.scan_progress.set(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

using LogThreadIds = Synchronized<std::set<std::uint64_t>>;

// Every timed call runs on a short-lived thread of its own, so the routes and ids of ended
// threads would otherwise pile up for the whole run. Undoes a thread's registrations when the
// thread ends. Holds everything weakly: the run state (and any router but the process-wide one)
// may be gone before an abandoned thread ends.
class LogRegistrations {
public:
    LogRegistrations() = default;
    LogRegistrations(const LogRegistrations&) = delete;
    LogRegistrations& operator=(const LogRegistrations&) = delete;

    void add(std::uint64_t id, const std::shared_ptr<logging::ThreadRouter>& router,
             const std::shared_ptr<logging::Handler>& handler, const std::shared_ptr<LogThreadIds>& ids) {
        id_ = id;
        // A thread that serves runs in turn keeps one entry per run that is still around.
        std::erase_if(entries_, [](const Entry& e) { return e.ids.expired() && e.handler.expired(); });
        for (const auto& e : entries_)
            if (e.router.lock() == router && e.handler.lock() == handler && e.ids.lock() == ids) return;
        entries_.push_back({router, handler, ids});
    }

    ~LogRegistrations() {
        for (const auto& e : entries_) {
            try {
                // The router drops the route only while it still leads to this handler, so a
                // later registration of the thread with another run is what the route shows.
                const auto router = e.router.lock();
                const auto handler = e.handler.lock();
                if (router && handler) router->unregister_thread(id_, handler);
                if (const auto ids = e.ids.lock()) ids->with([&](std::set<std::uint64_t>& set) { set.erase(id_); });
            } catch (...) {
                // A thread's end must not fail over a bookkeeping entry.
            }
        }
    }

private:
    struct Entry {
        std::weak_ptr<logging::ThreadRouter> router;
        std::weak_ptr<logging::Handler> handler;
        std::weak_ptr<LogThreadIds> ids;
    };
    std::uint64_t id_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace

void BackupState::register_log_thread() {
    auto router = _routing_handler.get();
    auto handler = _queue_handler.get();
    if (!router || !handler) return;
    thread_local LogRegistrations registrations;
    const auto id = logging::current_thread_id();
    router->register_thread(id, handler);
    log_thread_ids->with([&](std::set<std::uint64_t>& ids) { ids.insert(id); });
    registrations.add(id, router, handler, log_thread_ids);
}

bool BackupState::is_cancelled() const {
    // A low-disk stop is a stop, whichever step recorded it.
    if (_cancelled.load() || disk_stop.load()) return true;
    if (!cancel_check) return false;
    try {
        return cancel_check();
    } catch (const std::exception&) {
        return false;  // a broken host hook must not stop the run
    }
}

std::function<bool()> stop_test_of(const std::shared_ptr<BackupState>& state) {
    return [weak = std::weak_ptr<BackupState>(state)] {
        const auto held = weak.lock();
        return held && held->is_cancelled();
    };
}

void MemoryCircuitBreaker::raise_if_tripped() const {
    if (tripped())
        throw MemoryCircuitBreakerTripped("Memory circuit breaker tripped: system memory stayed critically low");
}

int BackupState::increment_item_no() { return item_no.fetch_add(1) + 1; }

void BackupState::add_item_by_type(const std::string& item_type, RecordText item_id) {
    std::lock_guard lock(threadLock);
    items_by_type[item_type].push_back(std::move(item_id));
}

std::int64_t BackupState::timeout_limit_or_default() const {
    return timeout_limit.value_or(static_cast<std::int64_t>(kDefaultTimeoutLimit));
}

// ---- Low disk space ----

namespace {

// Never destroyed: abandoned workers may measure the disk while the process exits.
struct FreeSpaceProbeHolder {
    std::mutex mutex;
    FreeSpaceProbe probe;
};

FreeSpaceProbeHolder& free_space_probe_holder() {
    static auto* holder = new FreeSpaceProbeHolder();
    return *holder;
}

}  // namespace

std::uint64_t free_disk_bytes(const std::string& path) {
    FreeSpaceProbe probe;
    {
        auto& h = free_space_probe_holder();
        std::lock_guard lock(h.mutex);
        probe = h.probe;
    }
    if (probe) return probe(path);
    return std::filesystem::space(path).available;
}

void set_free_space_probe(FreeSpaceProbe probe) {
    auto& h = free_space_probe_holder();
    std::lock_guard lock(h.mutex);
    h.probe = std::move(probe);
}

std::string disk_probe_path(const BackupState& state) { return state.dirName.empty() ? "." : state.dirName; }

// ---- Queue helpers ----

bool contains_item(const std::vector<PortalItem>& list, std::string_view item_id) {
    return std::any_of(list.begin(), list.end(), [&](const PortalItem& i) { return i.id == item_id; });
}

bool contains_item(const std::vector<RecordText>& ids, std::string_view item_id) {
    return std::find(ids.begin(), ids.end(), item_id) != ids.end();
}

bool append_if_absent(std::vector<PortalItem>& list, const PortalItem& item) {
    if (contains_item(list, item.id)) return false;
    list.push_back(item);
    return true;
}

std::size_t remove_item(std::vector<PortalItem>& list, std::string_view item_id) {
    return std::erase_if(list, [&](const PortalItem& i) { return i.id == item_id; });
}

bool remove_one_item(std::vector<PortalItem>& list, std::string_view item_id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PortalItem& i) { return i.id == item_id; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace vellumir
