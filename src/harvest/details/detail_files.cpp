// The thumbnail, description and metadata files beside every item.

#include "harvest/shared/detail.hpp"
#include "harvest/details/details.hpp"
#include "harvest/shared/trace.hpp"

#include "auth/auth.hpp"
#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/state.hpp"
#include "companions/text/redact.hpp"

#include <algorithm>
#include <filesystem>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;

// Fetches an item's thumbnail, description and metadata from the sharing API and writes them under
// its export folder. The three functions take the same steps: resolve the folder, build the item's
// URL, send the request, judge the answer, write the body. The thumbnail makes its folder before
// the request and asks at most twice; the other two make theirs only once an answer is worth
// keeping, and ask in a counted loop. They share the run's token through BackupState: create_token
// renews it and token_field reads it, so each repeat has to build its URL again.
constexpr double kDetailFileConnectTimeout = 10;
constexpr double kDetailFileReadTimeout = 60;
// Upper bounds on passes through the request loops. A token renewal, a rejected answer and a
// failed write each use up one pass.
constexpr int kDescAttempts = 5;
constexpr int kMetaAttempts = 5;

using detail::path_join;

// The thumbnail's path below the item's info resources, each segment encoded on its own.
std::string encoded_info_path(const std::string& path) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        // On the last segment find gives npos, and substr cuts the oversized length down to what
        // is left. Slashes are put back unencoded, so "a/b c" is encoded as "a" and "b c" with a
        // plain "/" between them.
        const auto slash = path.find('/', start);
        out += url_encode_path_segment(path.substr(start, slash - start));
        if (slash == std::string::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::string thumbnail_of(const PortalItem& item) {
    const auto it = item.raw.find("thumbnail");
    // An absent or null member gives empty text, which the caller reads as "no thumbnail"; a value
    // that is not a string is turned into text.
    if (it == item.raw.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : detail::text_of(*it);
}

std::string thumbnail_extension(std::string content_type) {
    // Lower case plus a substring search makes "image/PNG" and "image/png; x=y" both give "png". A
    // missing header arrives as empty text and ends as "jpg".
    content_type = detail::ascii_lower(content_type);
    if (content_type.find("png") != std::string::npos) return "png";
    if (content_type.find("gif") != std::string::npos) return "gif";
    return "jpg";  // "jpeg", and whatever else a portal answers
}

using detail::print_verbose;

// The warning and optional console line of a failed description or metadata attempt.
void report_request_failure(const BackupState& state, const std::string& what, const std::string& title,
                            const std::exception& e) {
    // The exception text goes through _sanitize_error rather than sanitize_for_log, so the two
    // parts are cleaned separately and joined afterwards.
    const auto text = sanitize_for_log("Exception on item " + what + " request for " + title + ": ") + _sanitize_error(e);
    print_verbose(state, "\n" + text + "\n");
    logger().warning(text);
}

}  // namespace

void _download_thumbnail(const std::shared_ptr<BackupState>& state, const BackupConfig& config, const PortalItem& item,
                         const std::string& folder_for_path) {
    try {
        const auto thumbnail = thumbnail_of(item);
        // Leaves before any folder is resolved or request sent, so an item without a thumbnail
        // costs nothing and gets no Thumbnails folder.
        if (thumbnail.empty() || same_item_type(item.type, "Image")) return;
        auto thumb_folder = path_join(build_export_path(*state, config, item, folder_for_path), "Thumbnails");
        // Must precede safe_makedirs: a path refused here ends in the catch below before the
        // folder is created.
        require_inside_backup(*state, thumb_folder);
        thumb_folder = safe_makedirs(thumb_folder, true);
        const auto base = detail::sharing_item_url(*state, item.id) + "/info/" + encoded_info_path(thumbnail);

        auto response = detail::get_file(*state, detail::with_query(base, {detail::token_field(*state, base)}),
                                         kDetailFileConnectTimeout, kDetailFileReadTimeout);
        // The retry calls token_field again because the first URL still holds the old token. A
        // second 498 is not renewed again; it falls through to the status check and is logged like
        // any other failure.
        if (response.status == 498) {
            auth::create_token(state, "thumbnail 498");
            response = detail::get_file(*state, detail::with_query(base, {detail::token_field(*state, base)}),
                                        kDetailFileConnectTimeout, kDetailFileReadTimeout);
        }
        if (response.status != 200) {
            logger().warning(sanitize_for_log("Thumbnail failed for " + item.title + " (HTTP " +
                                              std::to_string(response.status) + ")"));
            return;
        }
        // The file's extension follows the answer's content type, not the thumbnail's own name:
        // "pic.png" served as "image/jpeg" is saved as "<id>.jpg".
        const auto ext = thumbnail_extension(response.header("content-type").value_or(""));
        const auto thumb_path = path_join(thumb_folder, safe_path_component(item.id + "." + ext));
        detail::write_detail_file(*state, thumb_path, response.body);
        print_verbose(*state, "Thumbnail downloaded for " + item.title + " to " + from_extended_path(thumb_path));
    } catch (const std::exception& e) {
        logger().error("Exception while downloading thumbnail for " + sanitize_for_log(item.title) + ": " +
                       _sanitize_error(e));
    }
}

void _get_item_description(const std::shared_ptr<BackupState>& state, const BackupConfig& config, const PortalItem& item,
                           const std::string& item_id, const std::string& item_title,
                           const std::string& folder_for_path) {
    // Stands outside the loop's try, so a failure here goes to the caller instead of using up
    // attempts.
    const auto output_dir = build_export_path(*state, config, item, folder_for_path, {}, "Descriptions");
    const auto base = detail::sharing_item_url(*state, item_id);
    // The loop header does not count. Every path that goes round again must raise desc_attempts
    // itself, or the loop would never end; success leaves by return.
    for (int desc_attempts = 0; desc_attempts < kDescAttempts;) {
        try {
            // The HTTP status is not looked at here; the parsed body alone decides what happens. A
            // body that cannot be parsed throws into the outer catch and counts as an attempt.
            const auto response = detail::get(*state, detail::with_query(base, {"f=json", detail::token_field(*state, base)}),
                                              kDetailFileConnectTimeout, kDetailFileReadTimeout);
            const auto desc_json = detail::parse_ordered(response.body);
            if (!desc_json.is_object() || desc_json.empty()) {
                logger().warning(sanitize_for_log("Empty or invalid desc JSON for " + item.title));
            } else if (const auto* error = detail::error_object(desc_json)) {
                const auto code_it = error->find("code");
                // Stays null when the error carries no code; code_in and code_text are handed that
                // null as it is.
                const auto* code = code_it == error->end() ? nullptr : &*code_it;
                if (detail::code_in(code, {498, 499})) {
                    print_verbose(*state, "Token error (" + detail::code_text(code) + ") on description request for " +
                                              item.title + ", retrying...");
                    auth::create_token(state, "item_description auth error");
                } else {
                    const auto message = detail::lower_text(*error, "message");
                    logger().warning(sanitize_for_log("Embedded error on description for " + item.id + " (code " +
                                                      detail::code_text(code) + "); retrying."));
                    // Throttling is recognised by code 429 or by the lower-cased message. The
                    // counter is raised only afterwards, hence the +1: the pause value runs 5, 10,
                    // 15, 20, 25 over the five attempts, which stays below the cap of 30.
                    if (detail::code_in(code, {429}) || message.find("too many requests") != std::string::npos)
                        detail::throttle_pause(*state, std::min(5.0 * (desc_attempts + 1), 30.0));
                }
                // Shared by the empty answer, the token error and the other embedded errors: each
                // costs one attempt and leads to a new request.
                ++desc_attempts;
                continue;
            }
            // The fitting may change both folder and name, so the check, the folder creation and
            // the write below must use dir and name, not output_dir.
            auto [dir, name, adjusted] =
                ensure_path_fits(output_dir, safe_path_component(item_title + "_" + item_id + "_desc.json"), item);
            (void)adjusted;
            require_inside_backup(*state, path_join(dir, name));
            dir = safe_makedirs(dir, true);
            // A separate try, so that a failed write is logged as a write failure. The next pass
            // still asks the portal again rather than reusing desc_json.
            try {
                detail::write_detail_file(*state, path_join(dir, name), detail::json_file_text(desc_json));
                return;
            } catch (const std::exception& e) {
                detail::log_write_failure(item, "description JSON", e);
                ++desc_attempts;
            }
        } catch (const std::exception& e) {
            // Failures of path fitting, the inside-backup check and folder creation land here too,
            // and are reported in the same words as a failed request. After the fifth the function
            // returns without a file.
            report_request_failure(*state, "description", item.title, e);
            ++desc_attempts;
        }
    }
}

void _get_item_metadata(const std::shared_ptr<BackupState>& state, const BackupConfig& config, const PortalItem& item,
                        const std::string& item_id, const std::string& item_title, const std::string& folder_for_path) {
    const auto output_dir = build_export_path(*state, config, item, folder_for_path, {}, "Descriptions");
    const auto base = detail::sharing_item_url(*state, item_id) + "/info/metadata/metadata.xml";
    // As in the description loop, each repeating path raises the counter itself.
    for (int meta_attempts = 0; meta_attempts < kMetaAttempts;) {
        try {
            const auto response =
                detail::get_file(*state, detail::with_query(base, {detail::token_field(*state, base)}), kDetailFileConnectTimeout,
                                 kDetailFileReadTimeout);
            if (response.status == 400 || response.status == 500) return;
            if (response.status == 498) {
                print_verbose(*state, "Token error (498) on metadata request for " + item.title + ", retrying...");
                auth::create_token(state, "item_metadata 498");
                ++meta_attempts;
                continue;
            }
            // Tested before content type and status, so an answer with this text ends quietly
            // whatever its status, without the warnings below.
            if (response.body.find("Metadata for item not found") != std::string::npos) return;
            // rfind with position 0 is a prefix test, so "application/json;charset=utf-8" matches
            // as well.
            if (response.header("content-type").value_or("").rfind("application/json", 0) == 0) {
                // A JSON-typed body that is not an object, or whose "error" is not one, is kept
                // as the metadata file.
                std::optional<nlohmann::ordered_json> err;
                try {
                    err = detail::parse_ordered(response.body);
                } catch (const std::exception&) {
                }
                // Points into the value held by err, so it is valid only while err is not reset;
                // the branch that resets err never sets it.
                const nlohmann::ordered_json* code = nullptr;
                // After this block err is set only for an answer to be treated as an error.
                // {"error":{"code":498}} keeps err and sets code; {"a":1} keeps err with a null
                // code and ends in the warning; {"error":"x"}, [1] and unparsable text reset err
                // and go on to the status check.
                if (err && err->is_object()) {
                    if (const auto it = err->find("error"); it != err->end()) {
                        if (!it->is_object()) err.reset();
                        else if (const auto c = it->find("code"); c != it->end()) code = &*c;
                    }
                } else {
                    err.reset();
                }
                if (err) {
                    if (detail::code_in(code, {498})) {
                        auth::create_token(state, "item_metadata 498 json");
                        ++meta_attempts;
                        continue;
                    }
                    logger().warning(sanitize_for_log("Unexpected JSON error on metadata for " + item.title + " (" +
                                                      item.id + "): " + json_dumps(*err)));
                    return;
                }
            }
            // An error page (403, 404, 502 ...) is not the item's metadata, and asking again
            // would get the same page: one request, one warning, no file.
            if (response.status != 200) {
                // The exception object only carries the text and is not thrown; throwing it would
                // reach the outer catch and repeat the request.
                report_request_failure(*state, "metadata", item.title,
                                       std::runtime_error("HTTP " + std::to_string(response.status) +
                                                          " answered the metadata request"));
                return;
            }
            auto [dir, name, adjusted] =
                ensure_path_fits(output_dir, safe_path_component(item_title + "_" + item_id + "_metadata.xml"), item);
            (void)adjusted;
            require_inside_backup(*state, path_join(dir, name));
            dir = safe_makedirs(dir, true);
            try {
                // The body is written as received; nothing checks that it is well-formed XML.
                detail::write_detail_file(*state, path_join(dir, name), response.body);
                return;
            } catch (const std::exception& e) {
                detail::log_write_failure(item, "metadata XML", e);
                ++meta_attempts;
            }
        } catch (const std::exception& e) {
            report_request_failure(*state, "metadata", item.title, e);
            ++meta_attempts;
        }
    }
}

}  // namespace vellumir::harvest
