/*
 * Runs one attempt at backing up an item as its JSON data plus an archive of its resources. run()
 * registers the download and calls outer_stage, which skips configuration and empty items and
 * saves the side files; inner_stage then fetches the resources, the JSON and the dependencies.
 * Resources come first because the JSON steps judge a missing or unreadable document by whether
 * resources were saved. A step ends the call by throwing EarlyReturn, which is no std::exception
 * and so passes the steps' own handlers. The turn decides most failures: the first attempt queues
 * the item again, a later one records the outcome.
 */
#include "harvest/item_json/item_json_route.hpp"

#include "companions/net/retry_after.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/session.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/text/utf8.hpp"
#include "download/body_stream.hpp"
#include "download/download.hpp"
#include "harvest/details/details.hpp"
#include "harvest/item_json/item_json_deps.hpp"
#include "harvest/item_json/resource_files.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/shared/trace.hpp"
#include "companions/item/item_id.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace vellumir::harvest {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kItemJsonExit = "EXIT_DOWNLOAD_JSON";
// This word and kBackupError, together with "498" and "403", are the verdicts the resource steps
// return and handle_resource_result compares. A verdict outside these would fall through that step
// without effect.
constexpr const char* kResourcesOk = "Resources downloaded successfully";
constexpr const char* kBackupError = "Backup error";
// Counted in characters, so the cut does not fall inside a multi-byte one.
constexpr std::size_t kReasonChars = 100;
constexpr const char* kDataNestedTooDeep = "Item data nested too deep to be read";

// Must be lower case: check_bao_config lowers each keyword and then looks for these as parts of
// it, so "CAUserData" matches through "causerdata".
const std::array<const char*, 13> kBaoWords = {
    "baproject",  "esrifavoritereporttemplates", "caguided",  "causerdata", "cawebapp",
    "caproject",  "bastorage",                   "baguided",  "bawebapp",   "bauserdata",
    "bastatistical", "castoragepreferences",     "bastoragepreferences"};

using detail::contains;

using item_json::json_empty;

// The error text as it may appear in a reason: redacted, then cut to its first characters.
std::string reason_text(const std::exception& e) { return utf8::prefix(_sanitize_error(e), kReasonChars); }

// One call of the route: its context, its steps and its own early-return signal.
class ItemJsonCall {
public:
    // Ends this call with a result; carries its owner so that no other call's handler takes it.
    struct EarlyReturn {
        // Identity of the call that threw. run() compares it with its own address and passes a
        // foreign signal on.
        const ItemJsonCall* owner;
        RouteAnswer value;
    };

    // The id and title are copied from the member item_, not from the parameter, which has been
    // moved from by then. This relies on item_ being declared before item_id_ and item_title_.
    ItemJsonCall(StatePtr state, ConfigPtr config, PortalItem item, std::string folder_for_path, int turn)
        : state_(std::move(state)), config_(std::move(config)), item_(std::move(item)),
          folder_for_path_(std::move(folder_for_path)), turn_(turn), item_id_(item_.id), item_title_(item_.title) {}

    RouteAnswer run();

private:
    // The handlers for std::exception inside the steps do not catch this type, so end() may be
    // called within their try blocks. Deriving EarlyReturn from std::exception would turn finished
    // outcomes into errors.
    [[noreturn]] void end(RouteAnswer value) const { throw EarlyReturn{this, std::move(value)}; }
    bool mine(const EarlyReturn& e) const { return e.owner == this; }
    void trace(std::string_view detail) const { _trace(logger(), item_, kItemJsonExit, detail); }
    void print(const std::string& text) const { print_line(state_.get(), sanitize_for_log(text)); }
    std::string n_of() const { return fmt::format("{} of {}", state_->item_no.load(), state_->item_count.load()); }
    std::string title_type() const { return item_.title + " (" + item_.type + ")"; }
    void queue_retry() const {
        auto lock = state_->lock();
        state_->retry_items.push_back(item_);
    }
    void add_unpublished() const {
        auto lock = state_->lock();
        state_->unpublished.push_back(item_);
    }
    // A Web Map goes to the list of maps; every other type this route handles goes to the list of
    // apps.
    void add_map_or_app() const {
        _list_exported_item(*state_, same_item_type(item_.type, "Web Map") ? &BackupState::webmap_items
                                                                           : &BackupState::webapp_items,
                            item_);
    }
    // Takes the item off the retry list once its outcome is settled. A failure here is only
    // logged, because the outcome already recorded must stand. The message needs one placeholder
    // for the item id.
    void unqueue(std::string_view debug_message) const {
        try {
            auto lock = state_->lock();
            remove_item(state_->retry_items, item_.id);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, fmt::format(fmt::runtime(debug_message), item_.id));
        }
    }
    std::string base_url() const {
        return state_->is_agol ? auth::online_endpoints().portal_base_url : state_->portal_url;
    }
    // base + "/sharing/rest/content/items/<id>" + suffix, with the current token where it may go.
    HttpRequest portal_request(const std::string& method, const std::string& suffix, const std::string& f) const {
        // The token is read when the request is built. After a token renewal the request has to be
        // built again; sending the old object once more would repeat the expired token.
        HttpRequest req;
        req.method = method;
        req.url = base_url() + "/sharing/rest/content/items/" + item_id_ + suffix;
        if (should_add_token_to_portal_call(req.url, state_->portal_url))
            req.params.emplace_back("token", state_->global_token.get());
        req.params.emplace_back("f", f);
        req.connect_timeout = 10;
        req.read_timeout = 60;
        return req;
    }
    // The same for the item's data and resources, which may be served from a cloud store.
    HttpRequest file_request(const std::string& method, const std::string& suffix, const std::string& f) const {
        auto req = portal_request(method, suffix, f);
        detail::follow_redirects(*state_, req);
        return req;
    }
    // A resource file or the bulk archive of them all (a StoryMap's images and media) is streamed
    // to a temporary file as it arrives (see fetch_to_temp): it may be of any size, and the stream
    // ends below the rate floor, on the run's cancellation and at this route's time limit.
    HttpRequest resource_request(const std::string& suffix, const std::string& f) const {
        return file_request("POST", suffix, f);
    }
    // Captures the shared state and not this object, so the function stays valid wherever it is
    // kept.
    std::function<bool()> must_stop() const {
        return [state = state_] { return download::stream_must_stop(*state); };
    }
    // One request of the route: a refusal for now (429, 503) is asked again within three tries,
    // each after the wait it asked; one still refused is the caller's to hand on.
    HttpResponse send_past_refusals(const HttpRequest& request) const {
        return request_past_refusals(*state_->session, request, must_stop());
    }
    // A stream or a wait of this attempt ended on the run's cancellation or at the route's time
    // limit: nobody waits for the item any more, and nothing of it is kept or queued.
    [[noreturn]] void stopped(std::string_view during) const {
        logger().info(fmt::format("Resources of {} stopped during {}: the run was cancelled or the route's time "
                                  "limit passed",
                                  title_type(), during));
        trace("outcome=stopped");
        end(std::nullopt);
    }
    std::string json_path_for(const std::string& subdir) const {
        return (fs::path(subdir) / (item_title_ + "_" + item_id_ + ".json")).string();
    }
    // individual_download reaches the same name by adding ".zip" to its staging folder. Keep the
    // two alike: handle_empty_json looks for the archive under this name whichever way it was
    // made.
    std::string zip_path_for(const std::string& subdir) const {
        return (fs::path(subdir) / (item_title_ + "_" + item_id_ + "_resources.zip")).string();
    }

    // Steps, in calling order.
    void check_bao_config();
    ojson::number_float_t get_item_size();
    // None means the item has no resources, which is no failure. Otherwise the result is
    // kResourcesOk, kBackupError, or "498" or "403" for a refusal that outlived the token renewal.
    std::optional<std::string> export_resources(const std::string& subdir);
    std::optional<std::string> individual_download(const std::string& subdir);
    struct Fetched;
    // The item is gone from the portal (its documented not-found answer, `code`): a final failure
    // that reads as it does on every route.
    [[noreturn]] void end_item_gone(int code);
    // A refusal for now (429, 503): noted with its wait and queued for a later attempt.
    [[noreturn]] void end_refused(const Refusal& refusal, const std::string& outcome);
    Fetched fetch_to_temp(HttpRequest req, const std::string& folder, std::optional<download::TempBody>& body,
                          std::vector<std::string_view> watch = {}) const;
    bool save_resource(HttpRequest req, const std::string& temp_folder, const std::string& file,
                       const std::string& name, std::vector<std::string>& failed);
    void handle_resource_result(const std::optional<std::string>& resource);
    void clear_stale_without_resources();
    ojson download_item_json(const std::optional<std::string>& resource);
    void handle_unpublished(const ojson& app_json, const std::optional<std::string>& resource);
    // Returns the path really written, which can differ from the planned one, or none when this
    // step wrote nothing.
    std::optional<std::string> write_json_file(const ojson& app_json, const std::string& subdir);
    void handle_empty_json(const ojson& app_json, const std::optional<std::string>& resource, const std::string& subdir);
    void handle_web_experience(const ojson& app_json, const std::optional<std::string>& resource,
                               const std::string& subdir);
    std::string finalize_success(const ojson& app_json, const std::string& subdir,
                                 const std::optional<std::string>& json_path);

    RouteAnswer outer_stage();
    RouteAnswer inner_stage();

    StatePtr state_;
    ConfigPtr config_;
    PortalItem item_;
    std::string folder_for_path_;
    // 1 for the first attempt. The steps only ask whether it is 1, so all later attempts behave
    // alike.
    int turn_;
    std::string item_id_;
    // Holds the raw title until outer_stage replaces it with the form fit for file names. Nothing
    // may build a path from it before that; messages use item_.title.
    std::string item_title_;
    // The listed resources the individual download could not save under their names (an unsafe
    // path, another resource's name, the folder of another resource, or a folder already): left
    // out, the others kept.
    std::vector<std::string> resources_left_out_;
    // A refusal for now (429, 503) that left the resources undone: the item is asked for again on
    // a later attempt instead of saved without them.
    std::optional<Refusal> resource_refusal_;
};

// Compares with the generic condition, so a system-specific error code that maps to "no space"
// matches too.
bool is_enospc(const std::system_error& e) { return e.code() == std::errc::no_space_on_device; }

// ---- configuration items and size ----

void ItemJsonCall::check_bao_config() {
    // Runs before any request for the item. One keyword containing one of the words is enough to
    // exclude it, and the exclusion is final: the item is marked skipped and not queued.
    bool match = false;
    for (const auto& kw : item_.typeKeywords) {
        const auto lower = pyfmt::py_lower(kw);
        for (const char* word : kBaoWords)
            if (contains(lower, word)) match = true;
    }
    if (!match) return;
    print("[SKIP] " + item_.title +
          " (BAO Configuration) is a Business/Community Analyst Online configuration file. This item type contains no "
          "usable data and is not exportable. (item " + n_of() + ") ");
    logger().info(item_.title + " (BAO Configuration) is a Business/Community Analyst Online configuration file. (" +
                  n_of() + ")");
    _mark_item_skipped(state_, item_, "Business/Community Analyst Online configuration file (no usable data)",
                       {.skip_category = SkipCategory::BA_CONFIG, .add_to_skipped_list = false});
    trace("outcome=bao_config_excluded");
    end(std::string("Business/Community Analyst Online configuration File (excluded - file type has no usable data)"));
}

// Saves the thumbnail, then asks for the item's size. Only a size of exactly 0 excludes an item
// here. A size that cannot be learned counts as 1, so a failed request or an odd answer never
// makes an item look empty.
ojson::number_float_t ItemJsonCall::get_item_size() {
    route_thumbnail(state_, *config_, item_, folder_for_path_);
    auto size_of = [](const ojson& body) -> ojson::number_float_t {
        if (!body.is_object()) throw std::runtime_error("size answer is not an object");
        auto it = body.find("size");
        // An absent or null size is unknown, not zero. {"size":0} gives 0, while {} and
        // {"size":null} give 1.
        if (it == body.end() || it->is_null()) return 1;
        if (!it->is_number()) throw std::runtime_error("size is not a number");
        return it->get<ojson::number_float_t>();
    };
    // Builds the request anew at each call, so each one carries the token valid at that moment.
    auto fetch = [&] { return parse_answer<ojson>(send_past_refusals(portal_request("GET", "", "pjson")).body); };
    ojson::number_float_t size = 1;
    try {
        size = size_of(fetch());
    } catch (const std::exception&) {
        // The second try covers a failed request as well as an unusable answer. If it fails too,
        // the size is settled as 1 and the route goes on.
        try {
            auto body = fetch();
            if (!body.is_object()) throw std::runtime_error("size answer is not an object");
            const auto error = body.value("error", ojson::object());
            if (!error.is_object()) throw std::runtime_error("error member is not an object");
            if (auto code = error.find("code"); code != error.end() && code->is_number() && code->get<double>() == 498)
                body = fetch();
            size = size_of(body);
        } catch (const std::exception&) {
            size = 1;
        }
    }
    // A StoryMap goes on even at size 0; for other types that size ends the route without a
    // request for data or resources.
    if (size == 0 && !same_item_type(item_.type, "StoryMap")) {
        print("[SKIP] " + item_.title + " (" + item_.type + ") was not backed up because it's empty (0 kb). (item " +
              n_of() + ") ");
        logger().info(item_.title + " (" + item_.type + ") was not backed up because it's empty (0 kb). (" + n_of() + ")");
        _mark_item_skipped(state_, item_, "Empty file (0 kb)",
                           {.skip_category = SkipCategory::EMPTY_ITEM, .add_to_skipped_list = false});
        trace("outcome=empty_item_excluded");
        end(std::string("Empty item (0 kb, excluded)"));
    }
    return size;
}

// ---- resources ----

struct ListingVerdict {
    // None when the listing can be used; otherwise the word to report in place of a resource
    // result.
    std::optional<std::string> verdict;
    ojson listing = ojson::object();
};

// A listing that cannot be read is never taken for an item without resources.
ListingVerdict _resource_listing_verdict(const HttpResponse& response) {
    ListingVerdict out;
    // A body that is no JSON, or no object, leaves the listing as {}. That has no "resources"
    // member, so it ends as a backup error below and not as an item without resources.
    try {
        auto parsed = parse_answer<ojson>(response.body);
        if (parsed.is_object() && !parsed.empty()) out.listing = std::move(parsed);
    } catch (const std::exception&) {
    }
    const ojson* error = nullptr;
    if (auto it = out.listing.find("error"); it != out.listing.end()) error = &*it;
    std::optional<double> code;
    if (error && error->is_object())
        if (auto c = error->find("code"); c != error->end() && c->is_number()) code = c->get<double>();
    const int status = response.status;
    // The token and access refusals are tested first because they are handled apart from other
    // errors. HTTP 200 with {"error":{"code":498}} gives "498", {} gives a backup error, and
    // {"resources":[]} gives no verdict, so the listing is used. An unset code equals none of the
    // numbers.
    if (status == 498 || code == 498.0) out.verdict = "498";
    else if (status == 403 || code == 403.0) out.verdict = "403";
    else if (status != 200 || (error && !json_empty(*error))) out.verdict = kBackupError;
    else if (!out.listing.contains("resources")) out.verdict = kBackupError;
    return out;
}

// The parts of a portal resource name, or an error when it could leave the staging folder.
std::vector<std::string> resource_parts(const std::string& name) {
    // Backslashes become slashes before anything is judged, so a path written either way is split
    // and checked alike. "images/a.png" gives the parts "images" and "a.png".
    std::string text = name;
    std::replace(text.begin(), text.end(), '\\', '/');
    // A name starting with a drive letter, such as "C:x", would replace the staging folder when
    // joined to it instead of going below it. The cast is needed because isalpha is undefined for
    // negative char values.
    const bool drive = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                       static_cast<unsigned char>(text[0]) < 0x80 && text[1] == ':';
    if (text.empty() || text.front() == '/' || drive) throw std::invalid_argument("unsafe resource path");
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const auto& p : parts) {
        // An empty part comes from a doubled or trailing slash: "a//b" and "a/" are both refused.
        // "." and ".." would name a folder other than the one written, and ".." could climb out of
        // the staging folder.
        if (p.empty() || p == "." || p == "..") throw std::invalid_argument("unsafe resource path");
        if (std::any_of(p.begin(), p.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
            throw std::invalid_argument("unsafe resource path");
    }
    return parts;
}

using detail::join;

// Every folder that the listed names put their files in ("a" and "a/b" for "a/b/c.json"). A name
// among them cannot be a file as well: the file system holds one or the other.
std::set<std::string> resource_folders(const std::vector<std::string>& names) {
    std::set<std::string> folders;
    for (const auto& name : names) {
        std::vector<std::string> parts;
        try {
            parts = resource_parts(name);
        } catch (const std::invalid_argument&) {
            continue;  // refused on its own turn
        }
        std::string folder;
        // Stops before the last part, which is the file itself. A name without a slash therefore
        // adds no folder.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            folder += (i ? "/" : "") + parts[i];
            folders.insert(folder);
        }
    }
    return folders;
}

// An answer streamed into a temporary file: its status and headers (the body of a 200 answer
// is in the file; any other is only read), whether it held one of the watched texts, and its first
// bytes.
struct ItemJsonCall::Fetched {
    // Carries `stopped`, `whole` and `received` besides the response. Callers must check `stopped`
    // first and `whole` before publishing: a 200 status alone does not mean that the entire body
    // arrived.
    download::StreamedBody answer;
    bool watched_text = false;
    // At most the first 64 bytes, enough for save_resource to judge whether the body may be JSON
    // without reading the file back.
    std::string head;
};

// Sends `req` and streams the body of a 200 answer into `body`, a new temporary file of `folder`;
// another answer's body is only searched for `watch` and dropped. The caller publishes or drops
// `body`.
ItemJsonCall::Fetched ItemJsonCall::fetch_to_temp(HttpRequest req, const std::string& folder,
                                                  std::optional<download::TempBody>& body,
                                                  std::vector<std::string_view> watch) const {
    constexpr std::size_t kHead = 64;
    // A refusal for now (429, 503) is no answer: asked again within the request's tries, each
    // after the wait it asked; its body is never kept.
    const auto send = [&] {
        // Watcher, result and hooks are made afresh for each try, so a watched text or first bytes
        // from a refused answer are not carried into the next one.
        download::TextWatch watcher(watch);
        Fetched out;
        download::BodyStreamHooks hooks;
        hooks.on_headers = [&](const HttpResponse& r) -> download::BodyPlan {
            // Without a file the pieces still pass through on_piece. This is how export_resources
            // can recognise the portal's "no resources" text in an answer of another status.
            if (r.status != 200) return {nullptr, true};
            body.emplace(folder);
            return {&body->file(), true};
        };
        hooks.on_piece = [&](std::string_view piece) {
            watcher.feed(piece);
            // Takes only what is still missing: with 50 bytes held and a piece of 30, the first 14
            // are added. The size test before it keeps the subtraction from going below zero.
            if (out.head.size() < kHead) out.head.append(piece.substr(0, kHead - out.head.size()));
            return true;
        };
        out.answer = download::stream_body(*state_->session, req, must_stop(), hooks);
        out.watched_text = watcher.seen();
        return out;
    };
    const RefusalTries& tries = kRequestRefusalTries;
    for (int tried = 1;; ++tried) {
        Fetched out = send();
        // A stopped stream is not looked at as a refusal, so it is returned at once and not
        // followed by a wait and another request.
        const auto refusal = out.answer.stopped || !is_passing_refusal(out.answer.response.status)
                                 ? std::nullopt
                                 : refusal_of(out.answer.response);
        // The last try returns its refusal to the caller. With a limit of three, the request is
        // sent at most three times with two waits between.
        if (!refusal || tried >= tries.tries) return out;
        // A wait broken off by the stop condition hands back the refused answer as it stands; no
        // further request is sent.
        if (!wait_retry(retry_wait(tries.own_wait, refusal->asked), must_stop())) return out;
    }
}

// Tries the portal's bulk archive first and falls back to fetching the resources one by one when
// the portal has no such archive or says that there are none. A 403 or 498 gets one token renewal
// and one repeat. The verdict goes to handle_resource_result, which decides between retry and
// going on.
std::optional<std::string> ItemJsonCall::export_resources(const std::string& subdir) {
    // A refusal an earlier attempt met asked for a wait: the portal is not asked sooner.
    if (!_wait_out_refusal(state_, item_.id)) stopped("the wait the portal asked");
    // The archive goes to a temporary file as it arrives and takes its name only once it is whole;
    // the target's lock keeps two attempts at the item out of each other's file meanwhile.
    const auto zip_path = zip_path_for(subdir);
    // Held in an optional so that it can be given up before the fallback runs. It is declared
    // before the temporary body, so on the way out the temporary file is dropped while the lock is
    // still held.
    std::optional<download::DownloadTargetLock> lock;
    lock.emplace(zip_path, std::nullopt, must_stop());
    if (!lock->acquired()) stopped("the wait for its archive");
    const std::vector<std::string_view> no_resources = {"Item does not have any resources",
                                                        "doesn't have any resources"};
    std::optional<download::TempBody> body;
    // One bulk request. None means that the answer could not be written to disk, which becomes a
    // backup error; a full disk is flagged for the run and thrown on. The old temporary file is
    // dropped first, so a repeat starts without the earlier body.
    auto fetch = [&]() -> std::optional<Fetched> {
        body.reset();
        try {
            auto fetched = fetch_to_temp(resource_request("/resources/export", "zip"), subdir, body, no_resources);
            if (fetched.answer.stopped) stopped("the download of its archive");
            return fetched;
        } catch (const std::system_error& e) {
            if (is_enospc(e)) {
                _flag_disk_full(state_, "a resources download");
                throw;
            }
            logger().error("Could not write resources zip for " + item_.title + ": " + _sanitize_error(e));
            return std::nullopt;
        }
    };
    auto answer = fetch();
    if (!answer) return std::string(kBackupError);
    // Keeps the refusal in the member as well as testing it. handle_resource_result then queues
    // the item with the wait the portal asked, whatever the turn. The assignment also clears the
    // member when there was no refusal.
    if ((resource_refusal_ = refusal_of(answer->answer.response))) {
        logger().warning("Resource export for " + title_type() + ": " + refusal_text(*resource_refusal_));
        return std::string(kBackupError);
    }
    // A "no resources" text counts like a 404 whatever the status. The fallback then lists the
    // resources itself, and that listing decides whether there are really none.
    if (answer->answer.response.status == 404 || answer->watched_text) {
        body.reset();
        lock.reset();  // the individual download takes it again for the archive it builds
        return individual_download(subdir);
    }
    if (answer->answer.response.status == 403 || answer->answer.response.status == 498) {
        const bool expired = answer->answer.response.status == 498;
        try {
            if (expired) auth::create_token(state_, "resources export 498 retry");
            else auth::create_token(state_, "resources export 403 retry", true, true);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, expired ? "Token refresh after resources export 498 failed"
                                                            : "Forced token refresh after resources export 403 failed");
        }
        answer = fetch();
        if (!answer) return std::string(kBackupError);
        if (answer->answer.response.status == 498) {
            logger().warning("Resource export returned 498 for " + item_.title + " after token refresh retry");
            return std::string("498");
        }
        if (answer->answer.response.status == 403) {
            logger().warning("Resource export returned 403 for " + item_.title + " after retry");
            return std::string("403");
        }
    }
    // Also catches a 200 answer cut short: its temporary file is dropped and never takes the
    // archive's name.
    if (answer->answer.response.status != 200 || !answer->answer.whole) {
        logger().warning(
            fmt::format("Resource export returned HTTP {} for {}", answer->answer.response.status, title_type()));
        return std::string(kBackupError);
    }
    try {
        body->publish(zip_path);
    } catch (const std::system_error& e) {
        if (is_enospc(e)) {
            _flag_disk_full(state_, "a resources download");
            throw;
        }
        logger().error("Could not write resources zip for " + item_.title + ": " + _sanitize_error(e));
        return std::string(kBackupError);
    }
    // HTTP 200 does not prove that the body is an archive, so the published file is checked before
    // success is reported. Anything else is a backup error, left to the turn rules in
    // handle_resource_result.
    if (download::is_zip_archive(zip_path)) {
        if (state_->verbose) print("\nResources downloaded successfully for " + title_type() + "\n");
        logger().info("Resources downloaded successfully for " + title_type());
        return std::string(kResourcesOk);
    }
    logger().warning("Corrupt resources zip for " + title_type() + " from bulk resource export");
    if (state_->verbose) print("\nCorrupt resources zip downloaded for " + title_type() + "\n");
    return std::string(kBackupError);
}

// One resource, streamed to a temporary file of `temp_folder` (outside the staging folder, so no
// listed name can be it) and renamed to `file` once it is whole. A JSON resource up to
// kResourceReindentBytes is written again indented by two spaces into a second temporary file,
// which then takes the name instead; a larger one, one that would grow too much, and anything
// that is not JSON are kept byte for byte. False when the stream or the re-indent stopped on the
// run's cancellation or the route's time limit.
bool ItemJsonCall::save_resource(HttpRequest req, const std::string& temp_folder, const std::string& file,
                                 const std::string& name, std::vector<std::string>& failed) {
    // The result only says whether to go on. A failed resource is added to `failed` and still
    // returns true, so the remaining ones are fetched; false means that the attempt is over.
    std::optional<download::TempBody> body;
    const auto fetched = fetch_to_temp(std::move(req), temp_folder, body);
    if (fetched.answer.stopped) return false;
    if (fetched.answer.response.status != 200 || !fetched.answer.whole) {
        // Kept for handle_resource_result: a refusal of a single resource makes the whole item
        // wait and come back instead of being saved without resources.
        if (const auto refusal = refusal_of(fetched.answer.response)) resource_refusal_ = refusal;
        logger().warning(fmt::format("Failed to download resource {} (status {})", name, fetched.answer.response.status));
        failed.push_back(name);
        return true;
    }
    const std::uint64_t bytes = fetched.answer.received;
    if (bytes <= kResourceReindentBytes && item_json::may_be_json(fetched.head)) {
        // A second file, because the first is being read while this one is written. Unless the
        // re-indent reports Written, this file is dropped unpublished and the original bytes take
        // the name below.
        download::TempBody indented(temp_folder);
        try {
            if (item_json::reindent_json(body->path(), bytes, indented.file(), must_stop()) ==
                item_json::Reindented::Written) {
                indented.publish(file);
                return true;
            }
        } catch (const std::exception&) {
            // An exception during the re-indent can be the stop condition showing itself, which is
            // no failure of the resource. Any other one goes to the caller, which lists the
            // resource as failed.
            if (download::stream_must_stop(*state_)) return false;
            throw;
        }
    }
    body->publish(file);
    return true;
}

// Lists the resources, streams each into a staging folder and zips that folder. The result is all
// or nothing for names that can be saved: one failed download discards the staging folder and
// reports a backup error, while names no file can take are left out beforehand. The handler at the
// end does not catch a stopped attempt, since EarlyReturn is no std::exception.
std::optional<std::string> ItemJsonCall::individual_download(const std::string& subdir) {
    auto listing_request = portal_request("POST", "/resources", "json");
    try {
        const auto response = send_past_refusals(listing_request);
        if ((resource_refusal_ = refusal_of(response))) {
            logger().warning("Resource listing for " + title_type() + ": " + refusal_text(*resource_refusal_));
            return std::string(kBackupError);
        }
        auto verdict = _resource_listing_verdict(response);
        if (verdict.verdict) {
            logger().warning(fmt::format("Resource listing for {} could not be read (status {}); reporting '{}' rather "
                                         "than treating the item as having no resources.",
                                         title_type(), response.status ? std::to_string(response.status) : "?",
                                         *verdict.verdict));
            return verdict.verdict;
        }
        std::vector<std::string> names;
        const auto& resources = verdict.listing["resources"];
        // Entries that are no objects or have a blank name are passed over. A text or an object in
        // place of the list yields no names and so counts as no resources; null or a number throws
        // and becomes a backup error.
        if (resources.is_array()) {
            for (const auto& entry : resources) {
                if (!entry.is_object()) continue;
                auto r = entry.find("resource");
                if (r == entry.end() || json_empty(*r)) continue;
                names.push_back(r->is_string() ? r->get<std::string>() : json_dumps(*r));
            }
        } else if (!resources.is_string() && !resources.is_object()) {
            throw std::runtime_error("resources member cannot be walked");
        }
        // None tells handle_resource_result that there was nothing to save. The item goes on
        // without a warning.
        if (names.empty()) {
            logger().info("No resources listed for " + title_type() + " [977]");
            return std::nullopt;
        }
        const std::string staging_path = (fs::path(subdir) / (item_title_ + "_" + item_id_ + "_resources")).string();
        require_inside_backup(*state_, staging_path + ".zip");
        const std::string staging = safe_makedirs(staging_path, true);
        const std::string zip_path = staging + ".zip";
        // The resources stream into temporary files beside the staging folder, never inside it.
        const std::string temp_folder = fs::path(staging).parent_path().string();
        std::set<std::string> accepted;
        std::set<std::string> left_out;
        std::vector<std::string> failed;
        // Worked out from all names before the first download, so whether a name clashes with a
        // folder does not depend on the order of the listing.
        const auto folders = resource_folders(names);
        // A name no file can take costs that resource alone, whatever the reason: its request is
        // not sent, a line names it and why, and the others go on into the archive.
        const auto leave_out = [&](const std::string& name, const std::string& why) {
            logger().warning("Resource " + sanitize_for_log(name) + " of " + title_type() +
                             " skipped: it cannot be saved under its name, which is " + why + ".");
            resources_left_out_.push_back(name);
        };
        for (const auto& name : names) {
            try {
                std::vector<std::string> parts;
                try {
                    parts = resource_parts(name);
                } catch (const std::invalid_argument&) {
                    leave_out(name, "not a safe path inside the item's folder");
                    continue;
                }
                // Joined with forward slashes, so that "a\b.json" and "a/b.json" count as one
                // name. The same form is compared with the member names of the finished archive.
                const auto rel = join(parts, "/");
                // A second resource of the same name would overwrite the first. It is left out,
                // but not entered in left_out: the first one is still expected in the archive
                // under that name.
                if (!accepted.insert(rel).second) {
                    leave_out(name, "the name of another resource of the item");
                    continue;
                }
                std::vector<std::string> encoded;
                // Encoded part by part, so the slashes between the parts remain separators in the
                // URL.
                for (const auto& p : parts) encoded.push_back(url_encode_path_segment(p));
                // The file's folder is made before the request: the whole answer is renamed into it.
                fs::path file = staging;
                for (const auto& p : parts) file /= p;
                require_inside_backup(*state_, file.string());
                // A name that no file can take costs that resource alone, whichever comes first: its
                // request is not sent, and the others go on into the archive.
                std::error_code is_folder_error;
                const bool folder_of_another = folders.contains(rel);
                // With the names "a" and "a/b.json", "a" is the one left out, whichever is listed
                // first. The directory test takes an error code, so a path that does not exist yet
                // is simply not a folder.
                if (folder_of_another || fs::is_directory(file, is_folder_error)) {
                    leave_out(name, folder_of_another ? "the folder of another resource" : "a folder");
                    // The name was already put into `accepted` above. Without this entry the
                    // archive check would expect a member that was never written.
                    left_out.insert(rel);
                    continue;
                }
                safe_makedirs(file.parent_path().string(), true);
                if (!save_resource(resource_request("/resources/" + join(encoded, "/"), "json"), temp_folder,
                                   file.string(), name, failed)) {
                    // Removed before stopped(), which does not return. The error-code form keeps a
                    // failed removal from throwing and hiding the stop.
                    std::error_code ec;
                    fs::remove_all(staging, ec);
                    stopped("the download of resource " + name);
                }
            } catch (const std::exception& e) {
                // One failure does not end the loop, so the warning below can name the failed
                // resources together. It does decide the result: nothing is archived once the list
                // is non-empty.
                logger().error("Error retrieving or writing resource " + name + ": " + reason_text(e));
                failed.push_back(name);
            }
        }
        if (!failed.empty()) {
            // At most ten names go into the log line; the counts beside them cover the full
            // number.
            std::vector<std::string> first(failed.begin(), failed.begin() + std::min<std::size_t>(10, failed.size()));
            logger().warning(fmt::format("Resource download for {} was incomplete: {} of {} resource(s) failed: {}",
                                         title_type(), failed.size(), names.size(), join(first, ", ")));
            std::error_code ec;
            fs::remove_all(staging, ec);
            if (ec) logger().debug("Could not remove incomplete resource staging folder " + staging);
            return std::string(kBackupError);
        }
        {
            // Taken only for building and checking the archive, not during the downloads. The
            // caller has released its own lock on this name before calling.
            const auto lock = download::download_target_lock(zip_path, std::nullopt, must_stop());
            if (!lock.acquired()) {
                std::error_code ec;
                fs::remove_all(staging, ec);
                stopped("the wait for its archive");
            }
            item_json::zip_folder(to_extended_path(staging), to_extended_path(zip_path));
            bool valid = download::is_zip_archive(to_extended_path(zip_path));
            if (valid) {
                std::set<std::string> expected;
                // Compares what should be in the archive with what is. For the names "a/b.json",
                // "a" and "a\b.json", accepted is {a, a/b.json}, left_out is {a}, and exactly
                // {a/b.json} must be found. A lost file fails this, and so does a leftover of an
                // earlier attempt in the staging folder.
                std::set_difference(accepted.begin(), accepted.end(), left_out.begin(), left_out.end(),
                                    std::inserter(expected, expected.end()));
                try {
                    const auto members = item_json::zip_members(to_extended_path(zip_path));
                    if (members != expected) {
                        logger().warning(fmt::format("Resources zip member mismatch for {}: expected {}, found {}",
                                                     title_type(), expected.size(), members.size()));
                        valid = false;
                    }
                } catch (const std::exception&) {
                    logger().log_exception(logging::WARNING, "Could not verify resources zip members for " + item_.title);
                    valid = false;
                }
            }
            if (valid) {
                fs::remove_all(to_extended_path(staging));
                if (state_->verbose) print("\nResources downloaded successfully for " + title_type() + "\n");
                logger().info("Resources downloaded successfully for " + title_type());
                return std::string(kResourcesOk);
            }
            // Neither the rejected archive nor its staging folder is kept, so a later attempt
            // starts clean and nobody finds a partial archive. Failed removals are only logged.
            std::error_code ec;
            fs::remove(to_extended_path(zip_path), ec);
            if (ec) logger().debug("Could not remove incomplete resources zip " + zip_path);
            ec.clear();
            fs::remove_all(to_extended_path(staging), ec);
            if (ec) logger().debug("Could not remove invalid resource staging folder " + staging);
        }
        logger().warning("Corrupt resources zip for " + title_type() + " after individual resource download");
        if (state_->verbose) print("\nCorrupt resources zip downloaded for " + title_type() + "\n");
        return std::string(kBackupError);
    } catch (const std::exception&) {
        logger().log_exception(logging::WARNING, "Unable to list or archive resources for " + title_type() + " [977]");
        return std::string(kBackupError);
    }
}

// Looks for either spelling inside any keyword, without regard to letter case.
bool draft_marker(const std::vector<std::string>& keywords) {
    for (const auto& kw : keywords) {
        const auto lower = pyfmt::py_lower(kw);
        if (contains(lower, "smstatusdraft") || contains(lower, "status: draft")) return true;
    }
    return false;
}

// Resources saved on this attempt clear a degradation an earlier attempt left.
void ItemJsonCall::clear_stale_without_resources() {
    // finalize_success reads this flag to choose between a plain success and one without
    // resources, so a stale one would mislabel a complete export. Trouble with the registry is
    // only logged.
    try {
        if (state_->item_registry) {
            auto record = state_->item_registry->get(item_.id);
            if (record && record->exported_without_resources.load()) {
                logger().info(item_.title +
                              ": resources downloaded on this attempt; clearing the earlier without-resources warning.");
                record->exported_without_resources = false;
            }
        }
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "Could not clear a stale without-resources flag");
    }
}

// Turns the resource verdict into a decision: return to go on with the JSON, or end the call. None
// goes on as it is, since the item has no resources. On the first turn a failure queues the item;
// on a later one the item is marked and saved with its JSON only.
void ItemJsonCall::handle_resource_result(const std::optional<std::string>& resource) {
    if (!resource) return;
    if (*resource == kBackupError) {
        // Tested before the turn, so a refused item is queued on a later attempt too and is not
        // saved without its resources merely because the portal was busy.
        if (resource_refusal_) end_refused(*resource_refusal_, "outcome=resource_refused_retry");
        if (turn_ == 1) {
            queue_retry();
            trace("outcome=resource_error_retry");
            end(std::nullopt);
        }
        logger().warning("Resource download failed for " + title_type() + " on retry. Proceeding with JSON only.");
        set_warning(*state_, item_.id, "exported_without_resources");
        return;
    }
    if (*resource == kResourcesOk) {
        if (!resources_left_out_.empty()) {
            // The archive holds every resource but those no file could take: the item is saved
            // without them, and says so.
            const auto& out = resources_left_out_;
            std::vector<std::string> first(out.begin(), out.begin() + std::min<std::size_t>(10, out.size()));
            logger().warning(fmt::format("Resources of {} saved without {} resource(s) that cannot be saved under "
                                         "their names: {}; the other resources are kept.",
                                         title_type(), out.size(), join(first, ", ")));
            // The flag is set here and not cleared: an archive lacking listed resources counts as
            // degraded even though the download itself succeeded.
            set_warning(*state_, item_.id, "exported_without_resources");
        } else {
            clear_stale_without_resources();
        }
        // For a draft the resources are the whole backup. The call ends as a success here, and the
        // item's data is never requested.
        if (draft_marker(item_.typeKeywords)) {
            logger().info(title_type() + " exported as a draft application. (" + n_of() + ")");
            _list_exported_item(*state_, &BackupState::webapp_items, item_);
            _mark_item_success(state_, item_,
                               {.console_message = title_type() +
                                                   " exported as a draft application (not published / item resources only)"});
            unqueue("retry_items.remove({}) failed after draft-resources success");
            trace("outcome=success_draft_resources_only");
            end(std::string("Success - item resources only (draft application/not published)"));
        }
        return;
    }
    if (*resource == "498" || *resource == "403") {
        // On a later turn a token or access refusal no longer blocks the item; on the first it is
        // queued, which gives the next attempt the chance to succeed with its resources.
        if (turn_ != 1) {
            logger().warning("Resource download returned " + *resource + " for " + title_type() +
                             " on retry. Proceeding with JSON only.");
            set_warning(*state_, item_.id, "exported_without_resources");
            return;
        }
        queue_retry();
        trace("outcome=resource_" + *resource + "_retry");
        end(std::nullopt);
    }
}

// ---- the item JSON ----

bool transient_code(const ojson& code) {
    // Compared as floating point, so 429 and 429.0 both match. A code sent as text, such as "429",
    // does not.
    if (!code.is_number()) return false;
    const double c = code.get<double>();
    for (double t : {429.0, 498.0, 499.0, 500.0, 502.0, 503.0, 504.0})
        if (c == t) return true;
    return false;
}

// The error's code as the server wrote it, fit for a reason.
std::string code_text(const ojson* code) {
    // "None" stands for an error without a code; a code that is no text is written as its JSON.
    if (!code) return "None";
    return server_words(code->is_string() ? code->get<std::string>() : json_dumps(*code));
}

// The portal's documented answer for an item that is gone (or hidden from the account).
bool says_item_gone(std::string_view body) {
    // An unreadable body proves nothing about the item, so it counts as not gone and the normal
    // retry rules apply.
    try {
        return _is_item_not_found_error(parse_answer<nlohmann::json>(body));
    } catch (const std::exception&) {
        return false;
    }
}

// Marks the item as finally failed and does not queue it: asking again for an item that does not
// exist would only repeat the answer.
void ItemJsonCall::end_item_gone(int code) {
    const std::string said = fmt::format("Item does not exist (server returned {})", code);
    logger().warning(title_type() + ": " + said);
    print("[!] " + title_type() + " does not exist (server returned " + std::to_string(code) + "). (item " + n_of() +
          ") ");
    _mark_item_failed(state_, item_, said, {.is_final = true});
    trace("outcome=item_not_found_" + std::to_string(code));
    end(std::string("Item does not exist"));
}

void ItemJsonCall::end_refused(const Refusal& refusal, const std::string& outcome) {
    // The noted wait is served at the start of the next attempt, when _wait_out_refusal is called
    // before the portal is asked.
    _note_passing_refusal(state_, item_, refusal);
    logger().warning(title_type() + ": " + refusal_text(refusal) + "; asked again on a later attempt.");
    {
        std::lock_guard lock(state_->threadLock);
        // The item may already be on the list from an earlier attempt; the test and the insertion
        // share one lock, so it is not added twice.
        if (!state_->retry_items.contains(item_.id)) state_->retry_items.push_back(item_);
    }
    trace(outcome);
    end(std::nullopt);
}

// Fetches and parses the item's data. It returns only with a parsed document that carries no error
// object; each other answer ends the call. What a missing or unreadable document means depends on
// `saved`: with the resources on disk it can still be a success, without them it points to an
// unpublished item.
ojson ItemJsonCall::download_item_json(const std::optional<std::string>& resource) {
    const bool saved = resource == kResourcesOk;
    // A refusal an earlier attempt met asked for a wait: the portal is not asked sooner.
    if (!_wait_out_refusal(state_, item_.id)) {
        trace("outcome=cancelled_during_refusal_wait");
        end(std::nullopt);
    }
    auto request = file_request("GET", "/data", "json");
    auto response = send_past_refusals(request);
    const std::string label_base = "download_json_with_resources:" + item_.title + ":" + item_.id;
    // Tested before the status. A QuickCapture Project with its resources saved is complete
    // without data; any other type fails for good here, even on the first turn.
    if (saved && response.body.empty()) {
        if (!same_item_type(item_.type, "QuickCapture Project")) {
            print("[!] Could not parse JSON for " + title_type() +
                  ". It's possible this is an unpublished/draft-only app. (item " + n_of() + ") [1328] ");
            _mark_item_failed(state_, item_, "Item has resources but no JSON content - may be unpublished/draft-only",
                              {.is_final = true});
            trace("outcome=resources_no_json_failed");
            end(std::string("Backup error - possible unpublished/draft-only application"));
        }
        logger().info(title_type() + " exported (" + n_of() + ")");
        // add_item_by_type takes threadLock itself; holding it here would deadlock.
        state_->add_item_by_type(item_.type, item_.id);
        _mark_item_success(state_, item_);
        unqueue("retry_items.remove({}) failed after QuickCapture success");
        trace("outcome=success_quickcapture_resources");
        end(std::string("Success"));
    }
    if (response.status == 498) {
        try {
            auth::create_token(state_, "json_resources 498 retry");
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "Token refresh after json_resources 498 failed");
        }
        // Built again because the first request holds the old token. A failed renewal still leads
        // to this second request, whose status is judged below.
        request = file_request("GET", "/data", "json");
        response = send_past_refusals(request);
    }
    const std::string url = request.url;  // logged without its query, so without the token
    if (response.status != 200) {
        _log_http_failure(logger(), label_base + ":non_200", {.method = "GET", .url = url, .response = &response});
        // The order matters: a refusal is queued on any turn and an item that is gone fails on any
        // turn, and only what remains is decided by the turn. Judging the turn first would fail a
        // merely refused item on its second attempt.
        if (const auto refusal = refusal_of(response)) end_refused(*refusal, "outcome=json_access_refused_retry");
        if ((response.status == 400 || response.status == 404) && says_item_gone(response.body))
            end_item_gone(response.status);
        if (turn_ != 1) {
            print("[!] " + title_type() + " could not be accessed. (item " + n_of() + ") [1328] ");
            const auto reason =
                fmt::format("Item could not be accessed during JSON/resources export (HTTP {})", response.status);
            _mark_item_failed(state_, item_, reason, {.is_final = true});
            trace("outcome=json_access_failed");
            end("Backup error - " + reason);
        }
        queue_retry();
        trace("outcome=json_access_failed_retry");
        end(std::nullopt);
    }
    ojson parsed;
    try {
        parsed = parse_answer<ojson>(response.body);
    } catch (const AnswerNestedTooDeep& e) {
        // No later attempt reads it any better, and it is no draft: the item fails now, saying why.
        _log_http_failure(logger(), label_base + ":nested_too_deep",
                          {.method = "GET", .url = url, .response = &response, .exception = &e});
        print("[!] JSON for " + title_type() + " is nested too deep to be read. (item " + n_of() + ") [1368] ");
        _mark_item_failed(state_, item_, kDataNestedTooDeep, {.is_final = true});
        trace("outcome=json_nested_too_deep");
        end("Backup error - " + std::string(kDataNestedTooDeep));
    } catch (const nlohmann::json::parse_error& e) {
        _log_http_failure(logger(), label_base + ":non_json",
                          {.method = "GET", .url = url, .response = &response, .exception = &e});
        // From here the cases narrow step by step. On a later turn without resources a Solution is
        // skipped as empty, so it has to be tested before the general case below, which would
        // record a failure.
        if (turn_ != 1 && !saved && same_item_type(item_.type, "Solution")) {
            print("[!] JSON for " + title_type() + " was empty. Possible unpublished/draft app. (item " + n_of() +
                  ") [1368] ");
            _mark_item_skipped(state_, item_, "Empty JSON (possible unpublished/draft app)",
                               {.skip_category = SkipCategory::EMPTY_ITEM, .add_to_skipped_list = false});
            trace("outcome=empty_json_solution_skipped");
            end(std::string("Empty JSON item"));
        }
        if (turn_ != 1 && !saved) {
            print("[!] Could not parse JSON for " + title_type() + ". Possible unpublished/draft app. (item " + n_of() +
                  ") [1368] ");
            add_unpublished();
            _mark_item_failed(state_, item_, "Could not parse JSON - possible unpublished/draft app", {.is_final = true});
            trace("outcome=json_parse_failed_unpublished");
            end(std::string("Backup error - possible unpublished/draft-only application"));
        }
        // Only a later turn with saved resources gets here. The resources count as the backup, and
        // the item ends as a success.
        if (turn_ != 1) {
            print("[!] " + title_type() + " exported as item resources only. Possible unpublished/draft app. (item " +
                  n_of() + ") [1378] ");
            add_map_or_app();
            _mark_item_success(state_, item_);
            unqueue("retry_items.remove({}) failed after draft-resources-only success");
            trace("outcome=success_resources_only_draft");
            end(std::string("Success - item resources only (possible draft application)"));
        }
        // Only the first turn is left. A QuickCapture Project with resources needs no readable
        // data and succeeds at once; everything else is asked for again.
        if (same_item_type(item_.type, "QuickCapture Project") && saved) {
            // add_item_by_type takes threadLock itself; holding it here would deadlock.
            state_->add_item_by_type(item_.type, item_.id);
            _mark_item_success(state_, item_);
            unqueue("retry_items.remove({}) failed after QC JSON-fallback success");
            trace("outcome=success_quickcapture_json_fallback");
            end(std::string("Success"));
        }
        queue_retry();
        trace("outcome=json_parse_failed_retry");
        end(std::nullopt);
    }
    // An answer with status 200 can still carry an error object. It is judged in the same order as
    // a non-200 answer: refusal, item gone, then retry or failure. An "error" member that is no
    // object is taken as the item's own data.
    if (parsed.is_object()) {
        auto err = parsed.find("error");
        if (err != parsed.end() && err->is_object()) {
            const ojson* code = nullptr;
            if (auto c = err->find("code"); c != err->end()) code = &*c;
            std::string message;
            if (auto m = err->find("message"); m != err->end())
                message = m->is_string() ? m->get<std::string>() : json_dumps(*m);
            _log_http_failure(logger(), label_base + ":embedded_200_error",
                              {.method = "GET", .url = url, .response = &response});
            if (const auto refusal = refusal_of(response))
                end_refused(*refusal, "outcome=embedded_200_error_retry code=" + code_text(code));
            // An error without a numeric code is reported as 400.
            if (says_item_gone(response.body)) end_item_gone(code && code->is_number() ? code->get<int>() : 400);
            // A transient error is queued on every turn, other errors only on the first. On the
            // second turn code 500 queues the item again, while code 403 records a final failure.
            const bool transient = (code && transient_code(*code)) || contains(pyfmt::py_lower(message), "too many requests");
            if (turn_ == 1 || transient) {
                queue_retry();
                trace("outcome=embedded_200_error_retry code=" + code_text(code));
                end(std::nullopt);
            }
            print("[!] " + title_type() + " returned an error response instead of item data. (item " + n_of() +
                  ") [1338] ");
            const auto reason =
                "Item returned an embedded error during JSON/resources export (code " + code_text(code) + ")";
            _mark_item_failed(state_, item_, reason, {.is_final = true});
            trace("outcome=embedded_200_error_failed");
            end("Backup error - " + reason);
        }
    }
    return parsed;
}

// Exactly {"unpublished": true}: one member is compared, the document is never copied.
bool unpublished_marker(const ojson& j) {
    // {"unpublished": true} matches; the same member beside another one, or with the text "true",
    // does not.
    if (!j.is_object() || j.size() != 1) return false;
    auto it = j.find("unpublished");
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

void ItemJsonCall::handle_unpublished(const ojson& app_json, const std::optional<std::string>& resource) {
    // With the resources saved the marker does not end the call: the item goes on and is recorded
    // with what there is.
    if (!unpublished_marker(app_json) || resource == kResourcesOk) return;
    print("[!] " + title_type() + " is unpublished, so cannot be exported. (item " + n_of() + ") ");
    add_unpublished();
    _mark_item_skipped(state_, item_, "Unpublished app - cannot be exported", {.add_to_skipped_list = false});
    unqueue("retry_items.remove({}) failed after unpublished skip");
    trace("outcome=unpublished_app_skipped");
    end(std::string("Unpublished app"));
}

std::optional<std::string> ItemJsonCall::write_json_file(const ojson& app_json, const std::string& subdir) {
    // An empty document is left to handle_empty_json, and a Web Experience is written by
    // handle_web_experience. In both cases no file is made here.
    if (json_empty(app_json) || same_item_type(item_.type, "Web Experience")) return std::nullopt;
    const std::string text = json_dumps(app_json, JsonDumpOptions{.keep_non_ascii = true});
    const std::string planned = item_title_ + "_" + item_.id + ".json";
    // Folder and name can both change to fit the path limits, so the path below is built from the
    // returned pair and not from subdir and the planned name.
    auto [folder, name, adjusted] = ensure_path_fits(subdir, planned, item_);
    if (adjusted) {
        logger().warning("Path adjusted for " + item_.title + ": " + planned + " -> " + name);
        // Only a changed name is entered in the list of shortened names; a change of folder alone
        // is just logged.
        if (name != planned) {
            auto lock = state_->lock();
            append_if_absent(state_->too_long, item_);
            state_->too_long_names[item_.id] = {planned, name};
        }
    }
    const std::string path = (fs::path(folder) / name).string();
    try {
        item_json::write_replacing(path, text, must_stop());
    } catch (const std::system_error& e) {
        logger().error("Could not write JSON for " + item_.title + " to " + path + ": " + _sanitize_error(e));
        // Logged here for the path, then thrown on, because outer_stage and run() decide whether
        // the item is tried again or has failed.
        throw;
    }
    return path;
}

void ItemJsonCall::handle_empty_json(const ojson& app_json, const std::optional<std::string>& resource,
                                     const std::string& subdir) {
    // Past this line every path ends the call, so finalize_success never sees an empty document
    // from these types.
    if (!json_empty(app_json) || same_item_type(item_.type, "Web Experience")) return;
    const bool saved = resource == kResourcesOk;
    // Empty data and no resources on a later turn: nothing is there to save, and the item is
    // listed as unpublished.
    if (!resource && turn_ != 1) {
        print("[!] " + title_type() + " returned an empty JSON response. This item may be unpublished. (item " +
              n_of() + ") [2297] ");
        add_unpublished();
        _mark_item_skipped(state_, item_, "Empty JSON response - item may be unpublished", {.add_to_skipped_list = false});
        trace("outcome=empty_json_unpublished");
        end(std::string("Empty JSON - possible unpublished/draft-only application"));
    }
    // Empty data with the resources saved is accepted as a success, but only on a later turn; the
    // first turn asks once more below.
    if (saved && turn_ != 1) {
        add_map_or_app();
        _mark_item_success(state_, item_);
        unqueue("retry_items.remove({}) failed after empty-JSON+resources success");
        trace("outcome=success_empty_json_with_resources");
        end(std::string("Success"));
    }
    if (turn_ == 1) {
        queue_retry();
        trace(saved ? "outcome=empty_json_with_resources_retry_turn1" : "outcome=empty_json_no_resource_retry");
        end(std::nullopt);
    }
    // What is left is a later turn on which the resources were tried and failed.
    print("[!] " + title_type() +
          " returned an empty JSON response and its resources could not be exported. This item may be unpublished. "
          "(item " + n_of() + ") [2298] ");
    add_unpublished();
    const std::string zip_path = zip_path_for(subdir);
    // If an earlier attempt already succeeded, its archive and its registry flag belong to that
    // result and are left alone.
    const bool succeeded = is_success(*state_, item_.id);
    try {
        if (!succeeded && fs::exists(zip_path)) {
            // A zip file starts with the letters PK. A file that does not, or that is shorter than
            // two bytes, is removed. The inner block closes the stream before the removal, since
            // some systems refuse to delete an open file.
            char head[2] = {0, 0};
            std::streamsize got = 0;
            {
                std::ifstream in(zip_path, std::ios::binary);
                in.read(head, 2);
                got = in.gcount();
            }
            if (got < 2 || head[0] != 'P' || head[1] != 'K') fs::remove(zip_path);
        }
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "Could not check/remove resources zip " + zip_path);
    }
    // The flag set after the failed resources speaks of an exported item. This one ends as
    // skipped, so the flag is taken back.
    if (!succeeded && state_->item_registry)
        if (auto record = state_->item_registry->get(item_.id)) record->exported_without_resources = false;
    _mark_item_skipped(state_, item_, "Empty JSON response and resources could not be exported - item may be unpublished",
                       {.add_to_skipped_list = false});
    trace("outcome=empty_json_resources_failed_unpublished");
    end(std::string("Empty JSON - possible unpublished/draft-only application"));
}

// Does for a Web Experience what write_json_file and handle_empty_json do for other types. With
// data it writes the file and returns to the success step. Without data it always ends the call:
// queued on the first turn; later a success when the resources were saved, else a failure. The
// ends inside the try block are not caught by its handler.
void ItemJsonCall::handle_web_experience(const ojson& app_json, const std::optional<std::string>& resource,
                                         const std::string& subdir) {
    if (!same_item_type(item_.type, "Web Experience")) return;
    try {
        if (!json_empty(app_json)) {
            const auto planned = item_title_ + "_" + item_.id + ".json";
            auto [folder, name, adjusted] = ensure_path_fits(subdir, planned, item_);
            if (adjusted && name != planned) {
                logger().warning("Path adjusted for " + item_.title + ": " + planned + " -> " + name);
                auto lock = state_->lock();
                append_if_absent(state_->too_long, item_);
                state_->too_long_names[item_.id] = {planned, name};
            }
            item_json::write_replacing((fs::path(folder) / name).string(),
                                       json_dumps(app_json, JsonDumpOptions{.keep_non_ascii = true}), must_stop());
            return;
        }
        const bool saved = resource == kResourcesOk;
        if (!saved && turn_ != 1) {
            print("[!] " + title_type() + " could not be accessed. This item may be unpublished. (item " + n_of() +
                  ") [8297] ");
            add_unpublished();
            const std::string reason = "Web Experience could not be accessed - may be unpublished";
            _mark_item_failed(state_, item_, reason, {.is_final = true});
            trace("outcome=webexp_no_json_no_resources_failed");
            end("Backup error - " + reason);
        }
        if (saved && turn_ != 1) {
            _list_exported_item(*state_, &BackupState::webapp_items, item_);
            _mark_item_success(state_, item_);
            unqueue("retry_items.remove({}) failed after Web Experience success");
            trace("outcome=success_webexp_resources");
            end(std::string("Success"));
        }
        queue_retry();
        trace("outcome=webexp_no_json_retry");
        end(std::nullopt);
    } catch (const std::exception& e) {
        // Covers failures while writing the file as well as in the bookkeeping. The first turn
        // queues the item; a later one records a final failure with the shortened, redacted error
        // text.
        if (turn_ != 1) {
            print("[!] " + title_type() + " could not be accessed. (item " + n_of() + ") [824] ");
            const auto reason = "Web Experience export exception: " + reason_text(e);
            add_unpublished();
            _mark_item_failed(state_, item_, reason, {.is_final = true});
            trace("outcome=webexp_exception_failed");
            end("Backup error - " + reason);
        }
        queue_retry();
        trace("outcome=webexp_exception_retry");
        end(std::nullopt);
    }
}

// Reached only when a document was fetched and no earlier step ended the call. It takes the item
// off the retry list, where an earlier attempt may have put it, and then records the success.
std::string ItemJsonCall::finalize_success(const ojson& app_json, const std::string& subdir,
                                           const std::optional<std::string>& json_path) {
    unqueue("retry_items.remove({}) failed in download_json finalize");
    // Read from the registry and not from this attempt's verdict. handle_resource_result has by
    // now cleared an old flag if the resources were saved in full on this attempt.
    bool degraded = false;
    if (state_->item_registry)
        if (auto record = state_->item_registry->get(item_.id)) degraded = record->exported_without_resources.load();
    logger().info(title_type() + " exported (" + n_of() + ")");
    // Has to come after the JSON file is written, since for most types the ids are read back from
    // that file.
    item_json::extract_dependencies(state_, item_, item_title_, app_json, subdir, json_path);
    add_map_or_app();
    if (degraded) {
        _mark_item_success(state_, item_,
                           {.console_message = title_type() + " exported without item resources", .degraded = true});
        trace("outcome=success_without_resources");
        return "Success (exported without resources)";
    }
    _mark_item_success(state_, item_);
    trace("outcome=success");
    return "Success";
}

// ---- the route frame ----

RouteAnswer ItemJsonCall::inner_stage() {
    // The order is fixed by what each step needs: the folder must exist before the archive's
    // temporary file, the resource verdict is needed by the JSON steps, and the path of the
    // written file by the dependency scan in finalize_success.
    std::string subdir = build_export_path(*state_, *config_, item_, folder_for_path_);
    subdir = safe_makedirs(subdir, true);
    const auto resource = export_resources(subdir);
    handle_resource_result(resource);
    const ojson app_json = download_item_json(resource);
    handle_unpublished(app_json, resource);
    const auto json_path = write_json_file(app_json, subdir);
    handle_empty_json(app_json, resource, subdir);
    handle_web_experience(app_json, resource, subdir);
    return finalize_success(app_json, subdir, json_path);
}

RouteAnswer ItemJsonCall::outer_stage() {
    // The id becomes part of request URLs and file names, so it is checked before either is built.
    // The exception goes to the handler in run().
    if (!is_safe_item_id(item_id_)) throw std::invalid_argument("unsafe item id");
    check_bao_config();
    const auto item_size = get_item_size();
    // A size of 0 has already ended the call in get_item_size, so what this still catches is a
    // negative size.
    if (!(item_size > 0) && !same_item_type(item_.type, "StoryMap")) {
        print("[SKIP] " + item_.type + " - " + item_.title + " was not backed up because it's empty (0 kb). (item " +
              n_of() + ")");
        logger().info(item_.type + " - " + item_.title + " was not backed up because it's empty (0 kb). (" + n_of() + ")");
        _mark_item_skipped(state_, item_, "Empty JSON item (0 kb)",
                           {.skip_category = SkipCategory::EMPTY_ITEM, .add_to_skipped_list = false});
        trace("outcome=empty_json_item_excluded");
        return std::string("Empty JSON item (excluded)");
    }
    // From here on item_title_ is the form used in file names. The side files, the JSON file and
    // the archive all take it, so it must be set before any of them is made.
    item_title_ = sanitize_title(item_.title, state_->replace_list);
    route_item_description(state_, *config_, item_, item_id_, item_title_, folder_for_path_);
    _get_item_metadata(state_, *config_, item_, item_id_, item_title_, folder_for_path_);
    _get_item_relationships(state_, *config_, item_, item_id_, item_title_, folder_for_path_);
    // Failures from here on are handled apart from those before, because on a later turn they list
    // the item as possibly unpublished. Those from the checks and side files above go straight to
    // run().
    try {
        return inner_stage();
    } catch (const EarlyReturn&) {
        // Passed on untouched: run() is the one place that turns the signal into the answer.
        throw;
    } catch (const std::exception& e) {
        // A full disk goes on to the outer handlers: it is never taken for an unpublished item.
        if (auto* se = dynamic_cast<const std::system_error*>(&e); se && is_enospc(*se)) throw;
        if (turn_ == 1) {
            queue_retry();
            trace("outcome=inner_exception_retry");
            return std::nullopt;
        }
        const auto text = _sanitize_error(e);
        print("[!] " + title_type() + " could not be accessed. (item " + n_of() + ") [1297] ");
        logger().error(title_type() + " could not be accessed. Exception: " + text + ". (item " + n_of() + ") [1297]");
        const auto reason = "Exception during JSON/resources export: " + utf8::prefix(text, kReasonChars);
        add_unpublished();
        _mark_item_failed(state_, item_, reason, {.is_final = true});
        trace("outcome=inner_exception_failed");
        return "Backup error - " + reason;
    }
}

RouteAnswer ItemJsonCall::run() {
    // Tested before the item is registered, so a cancelled run leaves no trace of it in
    // active_downloads.
    if (state_->_cancelled.load()) {
        logger().info("download_json_with_resources: skipping " + item_.title + " - cancelled");
        trace("outcome=cancelled");
        return std::nullopt;
    }
    logger().info("Export function called for " + title_type());
    _trace(logger(), item_, "ENTER_DOWNLOAD_JSON", fmt::format("type={} turn={}", item_.type, turn_));
    {
        // The block limits the lock to the insertion. Held any longer, it would stand in the way
        // of the steps, which take the state's lock themselves.
        auto lock = state_->lock();
        state_->active_downloads.push_back(item_);
    }
    // Undoes the registration on every way out, exceptions included. It removes a single entry, so
    // another attempt at the same item that is still running keeps its own.
    struct Cleanup {
        const ItemJsonCall* call;
        ~Cleanup() {
            auto lock = call->state_->lock();
            remove_one_item(call->state_->active_downloads, call->item_.id);
        }
    } cleanup{this};
    try {
        return outer_stage();
    } catch (const EarlyReturn& e) {
        // A signal of another call is not this one's answer and travels on to its owner.
        if (!mine(e)) throw;
        return e.value;
    } catch (const std::exception& e) {
        // Stays true when the check itself fails: only a check that reports a lost connection
        // earns a later attempt another retry.
        bool connected = true;
        try {
            connected = check_connection(state_->session.get(), state_->portal_url);
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "check_connection failed in download_json_with_resources error path");
        }
        // A lost connection says nothing about the item, so even a later turn queues it again.
        // With the portal reachable, a later turn ends in a final failure below.
        if (turn_ == 1 || !connected) {
            if (turn_ != 1) {
                logger().warning(title_type() + " lost connection during download_json_with_resources. Queuing for retry.");
                _trace(logger(), item_, "CONN_LOSS_RETRY", "download_json_with_resources → retry_items");
            }
            queue_retry();
            trace("outcome=outer_exception_retry");
            return std::nullopt;
        }
        // An exception while logging must not keep the failure from being recorded.
        try {
            logger().log_exception(logging::ERROR, "Exception traceback for " + item_.title + ":");
        } catch (const std::exception&) {
        }
        print("[!] " + title_type() + " could not be accessed. (item " + n_of() + ") [8292] ");
        logger().error(title_type() + " could not be accessed. (" + n_of() + ") [8292]");
        const auto reason = "Export exception: " + reason_text(e);
        _mark_item_failed(state_, item_, reason, {.is_final = true});
        trace("outcome=outer_exception_failed");
        return "Backup error - " + reason;
    }
}

}  // namespace

RouteAnswer download_json_with_resources_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                               const std::string& folder_for_path, int turn) {
    // A new object for each attempt: refusals and left-out resources of an earlier one are not
    // carried over in it. What attempts share goes through the state.
    ItemJsonCall call(state, config, item, folder_for_path, turn);
    return call.run();
}

}  // namespace vellumir::harvest
