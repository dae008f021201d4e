// The organization's own records beside the backup: "self.json", "users.json" and
// "groups.json", written in the indented JSON form the user and later steps read.

#include "discovery/portal_access_detail.hpp"

#include "companions/net/retry_after.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/trusted_host.hpp"


#include <cerrno>
#include <cstdio>
#include <system_error>

#include <unistd.h>

namespace vellumir::discovery::detail {

namespace {

// Threshold that write_json_records checks after each record, 1,048,576 bytes. The buffer can pass
// it by the length of one record, since a record is added whole before the check.
constexpr std::size_t kFlushBytes = 1 << 20;

// Writes to "<target>.tmp" and moves it over the target once flushed and synced, so a reader
// never sees half a file.
class AtomicTextFile {
public:
    // The temporary name is the full target name plus ".tmp", so "users.json" goes through
    // "users.json.tmp" in the same folder, which lets the last step be a plain rename. Opening
    // with "wb" empties a leftover temporary file of that name.
    explicit AtomicTextFile(std::filesystem::path target) : target_(std::move(target)) {
        tmp_ = target_;
        tmp_ += ".tmp";
        file_ = std::fopen(tmp_.c_str(), "wb");
        if (!file_) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp_.string());
    }
    // file_ is still set only when commit() did not get as far as closing it, for example after an
    // exception while building the text. The partial file is then removed and the target stays as
    // it was.
    ~AtomicTextFile() {
        if (file_) {
            std::fclose(file_);
            std::error_code ec;
            std::filesystem::remove(tmp_, ec);
        }
    }
    AtomicTextFile(const AtomicTextFile&) = delete;
    AtomicTextFile& operator=(const AtomicTextFile&) = delete;

    std::string& buffer() { return buffer_; }
    void flush_if_large() {
        if (buffer_.size() >= kFlushBytes) flush();
    }
    // The order matters: buffered text to the stream, stream to the system, system to disk, and
    // only then the rename that makes the new content visible.
    void commit() {
        flush();
        if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) fail();
        FILE* f = file_;
        // Cleared before the close because a FILE must not be closed twice, even when fclose
        // fails. The destructor then does nothing, so the failure branch below removes the
        // temporary file itself.
        file_ = nullptr;
        if (std::fclose(f) != 0) {
            // errno is saved first because removing the file can overwrite it.
            const int err = errno;
            std::error_code ec;
            std::filesystem::remove(tmp_, ec);
            throw std::system_error(err, std::generic_category(), "cannot write " + tmp_.string());
        }
        std::filesystem::rename(tmp_, target_);
    }

private:
    void flush() {
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) fail();
        buffer_.clear();
    }
    [[noreturn]] void fail() {
        throw std::system_error(errno, std::generic_category(), "cannot write " + tmp_.string());
    }

    std::filesystem::path target_;
    std::filesystem::path tmp_;
    FILE* file_ = nullptr;
    std::string buffer_;
};

// Lets the caller append "/sharing/rest" without doubling the slash: "portal//" becomes "portal".
std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A missing or null id gives empty text, while a reply that is not an object raises. An id sent as
// the number 12 comes back as "12".
std::string self_id_text(const RawRecord& body) {
    if (!body.is_object()) throw std::runtime_error("the portal's self description is not a JSON object");
    auto it = body.find("id");
    if (it == body.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

HttpResponse portal_self_request(const StatePtr& state, const std::string& url) {
    if (!state->session) throw std::runtime_error("the run has no HTTP session");
    HttpRequest req;
    req.url = url;
    req.params = {{"f", "json"}};
    if (should_add_token_to_portal_call(url, state->portal_url))
        req.params.emplace_back("token", state->global_token.get());
    req.connect_timeout = 10;
    req.read_timeout = 30;
    // The callback lets a cancellation of the run be noticed while the request is being repeated.
    return request_past_refusals(*state->session, req, [&state] { return state->is_cancelled(); });
}

}  // namespace

std::string to_indented_json(const RawRecord& value) {
    return json_dumps(value, 2);
}

void write_json_file(const std::filesystem::path& path, const RawRecord& value) {
    AtomicTextFile file(path);
    file.buffer() += json_dumps(value, 2);
    file.commit();
}

void write_json_records(const std::filesystem::path& path, const std::vector<RawRecord>& records) {
    AtomicTextFile file(path);
    // Element by element, so a listing of any size never exists twice in memory.
    if (records.empty()) {
        file.buffer() += "[]";
    } else {
        // Two records come out as "[", each record indented one level with a comma after the first
        // only, then "]", the layout of the whole array dumped at once.
        file.buffer() += "[\n";
        for (std::size_t k = 0; k < records.size(); ++k) {
            file.buffer() += "  ";
            file.buffer() += json_dumps(records[k], 2, 1);
            if (k + 1 < records.size()) file.buffer() += ',';
            file.buffer() += '\n';
            file.flush_if_large();
        }
        file.buffer() += ']';
    }
    file.commit();
}

void _export_org_metadata(const StatePtr& state, const BackupConfig& config) {
    auto& log = module_logger();
    const std::string root = trim_trailing_slashes(config.portal_url);
    const std::string self_url = root + "/sharing/rest/portals/self";

    // A non-admin run writes no files here. It needs only org_id, and only when group-shared items
    // are included. A failure leaves org_id unchanged and is logged.
    if (config.nonadmin_version) {
        if (!config.include_group_shared) return;
        // Declared outside the try so that the failure log can tell a request that never got an
        // answer (still empty) from an answer that could not be read.
        std::optional<HttpResponse> resp;
        try {
            resp = portal_self_request(state, self_url);
            state->org_id = self_id_text(parse_answer<RawRecord>(resp->body));
        } catch (const std::exception& e) {
            log_http_failure(log, "portals_self:nonadmin_org_id",
                             HttpFailure{"GET", resp ? std::string_view(resp->url) : std::string_view(),
                                         resp ? &*resp : nullptr, &e, std::nullopt});
            log.warning("Could not fetch org_id for cross-org filtering: " + _sanitize_error(e));
        }
        return;
    }

    try {
        const HttpResponse resp = portal_self_request(state, self_url);
        RawRecord self;
        try {
            self = parse_answer<RawRecord>(resp.body);
        } catch (const RawRecord::parse_error& e) {
            log_http_failure(log, "portals_self:non_json", HttpFailure{"GET", self_url, &resp, &e, std::nullopt});
            // Rethrown after the detailed log entry, so the outer handler ends the export before
            // org_id is set or a file is written.
            throw;
        }
        // Set before the folder check and the files, because the users address and the groups
        // query below are both built from it.
        state->org_id = self_id_text(self);
        if (state->dirName.empty()) throw std::runtime_error("the run has no backup folder");
        const std::filesystem::path dir = state->dirName;
        write_json_file(dir / "self.json", self);

        // The id is the portal's; encoded, it stays one path segment.
        const std::string rest = root + "/sharing/rest";
        // A listing that stops early still returns what it gathered, and that is written. A
        // malformed reply raises instead: users.json is then not replaced and groups.json is not
        // attempted, but self.json stays.
        const auto users = _paginate_rest(state, rest + "/portals/" + url_encode(state->org_id) + "/users", "users");
        write_json_records(dir / "users.json", users);
        const auto groups =
            _paginate_rest(state, rest + "/community/groups", "results", Params{{"q", "orgid:" + state->org_id}});
        write_json_records(dir / "groups.json", groups);
    } catch (const std::exception& e) {
        log.error("Could not export portal/user/group info. Exception: " + _sanitize_error(e));
    }
}

}  // namespace vellumir::discovery::detail
