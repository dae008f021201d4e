// The client-style download of an item's file and the names it is given: the extension read
// from the answer's Content-Disposition, the item's name or its content type.

#include "harvest/static/static_route.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/runtime/errors.hpp"
#include "download/body_stream.hpp"
#include "download/download.hpp"
#include "harvest/shared/detail.hpp"

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using static_route::lower;

// The item's own folder as a normalised absolute path, for the inside-the-folder check.
bool lies_inside(const fs::path& folder, const fs::path& candidate) {
    auto base = fs::absolute(folder).lexically_normal();
    auto full = fs::absolute(candidate).lexically_normal();
    if (full.parent_path() != base) return false;
    auto name = full.filename().string();
    return !name.empty() && name != "." && name != "..";
}

// The header is the server's and can be 100 KB long: plain scans, as a recursive matcher runs
// out of stack on a long name. The first `filename="…"` with a non-empty name on one line.
std::optional<std::string> quoted_disposition_name(const std::string& cd) {
    static constexpr std::string_view key = "filename=\"";
    for (auto at = cd.find(key); at != std::string::npos; at = cd.find(key, at + 1)) {
        const auto begin = at + key.size();
        if (begin >= cd.size() || cd[begin] == '\n' || cd[begin] == '\r') continue;
        const auto end = cd.find_first_of("\"\n\r", begin + 1);
        if (end != std::string::npos && cd[end] == '"') return cd.substr(begin, end - begin);
    }
    return std::nullopt;
}

// Else the first `filename=` followed by a name up to the next ';'.
std::optional<std::string> bare_disposition_name(const std::string& cd) {
    static constexpr std::string_view key = "filename=";
    for (auto at = cd.find(key); at != std::string::npos; at = cd.find(key, at + 1)) {
        const auto begin = at + key.size();
        if (begin >= cd.size() || cd[begin] == ';') continue;
        return cd.substr(begin, cd.find(';', begin) - begin);
    }
    return std::nullopt;
}

std::optional<std::string> disposition_name(const std::string& cd) {
    if (auto name = quoted_disposition_name(cd)) return name;
    return bare_disposition_name(cd);
}

}  // namespace

std::string static_file_extension(const std::string& content_disposition, const std::string& content_type) {
    if (const auto quoted = quoted_disposition_name(content_disposition)) {
        const auto& name = *quoted;
        const auto dot = name.rfind('.');
        const auto tail = dot == std::string::npos ? name : name.substr(dot + 1);
        const bool plain = !tail.empty() && tail.size() <= 10 &&
                           std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
        if (plain) return "." + tail;
    }
    const auto ct = lower(content_type);
    if (ct.find("application/zip") != std::string::npos) return ".zip";
    if (ct.find("text/csv") != std::string::npos) return ".csv";
    if (ct.find("application/pdf") != std::string::npos) return ".pdf";
    return "";
}

std::string item_download_name(const std::string& supplied) {
    auto name = supplied;
    const auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    std::string out;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f && c != ':' && c != '/' && c != '\\') out.push_back(static_cast<char>(c));
    const auto first = out.find_first_not_of('.');
    return first == std::string::npos ? std::string() : out.substr(first);
}

namespace {

// The extension of a name the server or the item supplied: its part after the last dot when
// that is 1-10 ASCII letters or digits, else none.
std::string supplied_extension(const std::string& supplied) {
    const auto name = item_download_name(supplied);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    const auto tail = name.substr(dot + 1);
    const bool plain = !tail.empty() && tail.size() <= 10 &&
                       std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return c < 0x80 && std::isalnum(c); });
    return plain ? "." + tail : std::string();
}

}  // namespace

std::optional<std::string> item_download(const StatePtr& state, const PortalItem& item, const std::string& folder) {
    const auto base = state->is_agol ? auth::online_endpoints().portal_base_url : state->portal_url;
    std::string url = base + "/sharing/rest/content/items/" + url_encode_path_segment(item.id) + "/data";
    if (const auto token = token_for_url(*state, url); !token.empty()) url += "?token=" + url_encode(token);

    const auto must_stop = [state] { return download::stream_must_stop(*state); };
    std::string path;
    std::optional<download::DownloadTargetLock> lock;
    std::optional<download::TempBody> body;
    HttpRequest req;
    req.url = url;
    req.connect_timeout = 10;
    req.read_timeout = 60;
    req.headers = {{"User-Agent", kItemDownloadAgent}};
    detail::follow_redirects(*state, req);
    download::BodyStreamHooks hooks;
    hooks.on_headers = [&](const HttpResponse& r) -> download::BodyPlan {
        if (r.status != 200) return {};
        // Named as every route names an item's file: its title and id, with the extension of the
        // name the server (else the item) gives the file.
        std::string ext;
        if (auto cd = r.header("content-disposition"))
            if (auto n = disposition_name(*cd)) ext = supplied_extension(*n);
        if (ext.empty()) {
            auto it = item.raw.find("name");
            if (it != item.raw.end() && it->is_string()) ext = supplied_extension(it->get<std::string>());
        }
        if (ext.empty()) ext = static_file_extension("", r.header("content-type").value_or(""));
        const auto name = sanitize_title(item.title, state->replace_list) + "_" + item.id + ext;
        auto [dir, fitted, adjusted] = ensure_path_fits(folder, name, item);
        (void)adjusted;
        const auto candidate = fs::path(dir) / fitted;
        if (!lies_inside(folder, candidate)) throw std::runtime_error("item file name leaves its folder: " + fitted);
        path = candidate.string();
        require_inside_backup(*state, path);
        lock.emplace(path, std::nullopt, must_stop);
        if (!lock->acquired()) return {};
        // The body's own hidden name, drawn at random and created exclusively: an item's file
        // always carries "_<id>", which that name never does, and a file already there is never
        // opened.
        body.emplace(folder);
        return {&body->file(), true};
    };
    download::StreamedBody streamed;
    try {
        streamed = download::stream_body(*state->session, std::move(req), must_stop, hooks);
        if (lock && !lock->acquired()) {
            logging::root().info("Download cancelled while another attempt held its file: " + item.title);
            throw ItemDownloadStopped{};
        }
        if (streamed.stopped) {
            logging::root().info("Download cancelled mid-stream: " + item.title + " (" + item.type + ")");
            throw ItemDownloadStopped{};
        }
        if (streamed.response.status != 200 || !body) return std::nullopt;
        // Only a whole body takes the item's name: every byte announced arrived and reached the disk.
        if (!streamed.whole) throw std::runtime_error("incomplete transfer of " + path);
        body->publish(path);
    } catch (const std::system_error& e) {
        if (is_disk_full(e)) throw disk_full_error("No space left on device");
        throw;
    }
    return path;
}

}  // namespace vellumir::harvest
