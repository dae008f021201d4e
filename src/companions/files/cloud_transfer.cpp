/*
 * Drives a backup's upload file by file and supplies the parts that storage backends build their
 * requests from. CloudBackend::upload installs the stop test and hands upload_backup a sender that
 * calls the backend's send_file. Requests made through send_request come back as a good response,
 * a RequestFailure or an UploadCancelled. AttemptBudget::run catches the RequestFailure and either
 * waits for another try or rethrows it, while a cancel passes straight through to upload_backup.
 * That function turns the outcome into an answer text, a failure list and counts. The rest is
 * hashing, encoding, date and file-reading helpers.
 */
#include "companions/files/cloud_transfer.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "companions/files/cleanup.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/redact.hpp"

namespace vellumir::cloud {

namespace fs = std::filesystem;

namespace {

// Throws when the folder cannot be walked or a size cannot be read; upload_backup catches that and
// answers with the reason.
std::vector<LocalFile> list_files(const fs::path& folder) {
    std::vector<LocalFile> files;
    // Links are content the backup wrote as links: never followed, never sent.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // is_regular_file() looks at a link's target, so a link to a file passes the first test
        // and needs the second one to be skipped.
        if (!it->is_regular_file() || it->is_symlink()) continue;
        files.push_back({it->path(), fs::relative(it->path(), folder).generic_string(), it->file_size()});
    }
    // Directory iteration has no defined order; sorting by relative name sends the same folder in
    // the same order on each run.
    std::sort(files.begin(), files.end(), [](const LocalFile& a, const LocalFile& b) { return a.relative < b.relative; });
    return files;
}

}  // namespace

bool is_retryable_status(int status) {
    // 501 falls between the two ranges and is not retried, nor is anything from 505 up.
    return status == 408 || status == 429 || status == 500 || (status >= 502 && status <= 504);
}

// No status is passed on, so it stays 0 and refusal() is false: a transport failure cannot stop
// the upload as a refusal would. A TLS error that is not a time-out is not retryable.
RequestFailure failure_from(const HttpError& error, const std::string& what) {
    const bool retryable = error.is_timeout() || error.kind() == HttpFailureKind::Connection ||
                           error.kind() == HttpFailureKind::ChunkedEncoding;
    // The session's message names method and URL without its query; the file is what the user needs.
    std::string reason = error.is_timeout() ? "timed out"
                         : error.kind() == HttpFailureKind::Tls ? "TLS error"
                         : retryable ? "connection failed"
                                     : "request failed";
    return RequestFailure(fmt::format("{}: {}", what, reason), retryable);
}

// xml_element answers an empty string for a missing tag, so a body without Code and Message leaves
// just "name: HTTP 503". The status is kept in the failure because refusal() decides from it.
RequestFailure failure_from(const HttpResponse& response, const std::string& what) {
    std::string text = fmt::format("{}: HTTP {}", what, response.status);
    // The body is the server's: what is shown of it is capped, and one line.
    const std::string code = xml_element(response.body, "Code", 100);
    const std::string message = xml_element(response.body, "Message", 300);
    if (!code.empty()) text += " " + server_words(code);
    if (!message.empty()) text += ": " + server_words(message);
    return RequestFailure(text, is_retryable_status(response.status), retry_after_of(response), response.status);
}

// The request is taken by value, so limits and abort test are set on a copy and a retry can start
// from the caller's own request.
HttpResponse CloudBackend::send_request(HttpSession& session, HttpRequest req, const std::string& what,
                                       std::string_view error_in_body, bool heed_stop) const {
    req.connect_timeout = policy().connect_timeout;
    req.read_timeout = policy().read_timeout;
    // A part of many megabytes takes a while on a slow link: a stop does not wait for it.
    if (heed_stop && stop_) {
        // stop_ is tested once before anything is sent, then given to the session to watch the
        // transfer. Outside upload() it is empty, so a text blob's request runs without a stop
        // test.
        if (stop_()) throw UploadCancelled();
        req.should_abort = stop_;
    }
    HttpResponse response;
    try {
        response = session.request(req);
    } catch (const HttpError& e) {
        const auto failure = failure_from(e, what);
        // Built anew because an exception's text cannot be edited in place; the retryable flag
        // must be carried over or the budget would give up at once.
        throw RequestFailure(scrubbed(failure.what()), failure.retryable());
    } catch (const CancelledInterrupt&) {
        // Must not become a RequestFailure: AttemptBudget::run catches those and could send the
        // request again after the user's stop.
        throw UploadCancelled();
    }
    const bool error_answer = response.ok() && !error_in_body.empty() && response.body.find(error_in_body) != std::string::npos;
    if (!response.ok() || error_answer) {
        // A success status would make the failure non-retryable; 500 puts it among the retryable
        // ones, and the text then reads "HTTP 500".
        if (error_answer) response.status = 500;
        const auto failure = failure_from(response, what);
        throw RequestFailure(scrubbed(failure.what()), failure.retryable(), failure.retry_after(), failure.status());
    }
    return response;
}

// The policy is held by reference, so it has to outlive the budget; the other arguments are stored
// as the budget's own.
AttemptBudget::AttemptBudget(const TransferPolicy& policy, std::function<bool()> cancel_check, std::string label,
                             std::function<void(const std::string&)> on_line)
    : policy_(policy), cancel_check_(std::move(cancel_check)), label_(std::move(label)), on_line_(std::move(on_line)) {}

void AttemptBudget::check_cancel() const {
    if (cancel_check_ && cancel_check_()) throw UploadCancelled();
}

// Called from the catch block in run(): returning means "try again", throwing ends the tries.
void AttemptBudget::after_failure(const RequestFailure& failure) {
    ++failures_;
    // With 10 attempts the tenth failure is thrown, after nine waits. The thrown failure still
    // says retryable, which is how upload_backup tells a spent budget from a hopeless request.
    if (!failure.retryable() || failures_ >= policy_.attempts) throw failure;
    // The server's Retry-After only ever lengthens the back-off: "0" would spend every try at once.
    const double own = std::min(policy_.first_backoff * std::pow(2.0, failures_ - 1), policy_.max_backoff);
    // With the default policy the fifth failure gives 1 * 2^4 = 16 s of back-off; the sixth would
    // give 32 and is cut to 30.
    const double wait = retry_wait(own, failure.retry_after(), policy_.retry_after_cap);
    // failures_ + 1 is the try about to start: after the first failure the line says "attempt 2 of
    // 10".
    const std::string line = sanitize_for_log(fmt::format("{} upload: {}; retrying in {:g} s (attempt {} of {})", label_,
                                                          failure.what(), wait, failures_ + 1, policy_.attempts));
    logging::root().warning(line);
    if (on_line_) on_line_(line);
    const auto stop = [this] { return cancel_check_ && cancel_check_(); };
    // A true answer means the stop ended the wait; without this check a cancel during a long
    // Retry-After would be followed by one more request.
    if (sleep_interruptible(wait, 1.0, stop)) throw UploadCancelled();
}

// Errors while listing or sending become the answer text and entries in `failures`.
// UploadCancelled and RequestFailure both derive from std::runtime_error, so their handlers have
// to stand before the one for std::exception.
std::string upload_backup(const std::string& local_path, const std::string& backup_name, const UploadOptions& options,
                          const TransferPolicy& policy, const std::string& label, const FileSender& send,
                          std::vector<std::pair<std::string, std::string>>& failures, UploadCounts& counts) {
    // Both outputs may still hold the previous upload's results, and the early returns below must
    // not leave those standing.
    failures.clear();
    counts = {};
    std::error_code ec;
    const fs::path root(local_path);
    std::vector<LocalFile> files;
    try {
        if (options.zip_mode) {
            if (!fs::is_regular_file(root, ec)) return "Upload failed: the archive is missing";
            files.push_back({root, root.filename().string(), fs::file_size(root)});
        } else {
            if (!fs::is_directory(root, ec)) return "Upload failed: the backup folder is missing";
            files = list_files(root);
        }
    } catch (const std::exception& e) {
        return "Upload failed: cannot list the backup: " + sanitize_for_log(e.what());
    }
    counts.total = files.size();
    // Cleans the line once, so the log and the on_line callback get the same text.
    auto tell = [&](const std::string& line, bool error) {
        const std::string clean = sanitize_for_log(line);
        if (error) {
            logging::root().error(clean);
        } else {
            logging::root().warning(clean);
        }
        if (options.on_line) options.on_line(clean);
    };

    // Why the upload ended before its last file; the files after it are not sent.
    std::string stopped;
    int exhausted_in_a_row = 0;
    std::size_t index = 0;
    for (; index < files.size() && stopped.empty(); ++index) {
        const auto& file = files[index];
        // The archive's name at the destination comes from backup_name, whatever the local file is
        // called; `failures` still reports the local name.
        const std::string object = options.zip_mode ? backup_name + ".zip" : backup_name + "/" + file.relative;
        // A fresh budget per file keeps one file's failed tries from shortening the next one's.
        AttemptBudget budget(policy, options.cancel_check, label, options.on_line);
        try {
            budget.check_cancel();
            send(file, object, budget);
        } catch (const UploadCancelled&) {
            tell(fmt::format("{} upload cancelled by user after {} of {} files", label, counts.sent, files.size()), false);
            // Leaves at once: failures recorded so far stay in `failures`, but the files not yet
            // reached are not added.
            return kUploadCancelled;
        } catch (const RequestFailure& failure) {
            const std::string reason = sanitize_for_log(failure.what());
            tell(fmt::format("{} upload failed: {}", label, reason), true);
            failures.emplace_back(file.relative, reason);
            // A retryable failure that escaped its budget has spent every try on it.
            exhausted_in_a_row = failure.retryable() ? exhausted_in_a_row + 1 : 0;
            // Statuses 401, 403 and 404 are not retryable, so they arrive here after the try that
            // met them, and the first one ends the upload.
            if (failure.refusal()) {
                stopped = fmt::format("the store refused {} with HTTP {}, which no retry mends", file.relative,
                                      failure.status());
            } else if (exhausted_in_a_row >= kExhaustedFilesInARow) {
                stopped = fmt::format("{} files in a row used up their retries", exhausted_in_a_row);
            }
            continue;
        } catch (const std::exception& e) {
            const std::string reason = sanitize_for_log(e.what());
            tell(fmt::format("{} upload failed: {}", label, reason), true);
            failures.emplace_back(file.relative, reason);
            // An error of another kind, such as a local one, says nothing about the store being
            // down, so it breaks the run of exhausted files.
            exhausted_in_a_row = 0;
            continue;
        }
        exhausted_in_a_row = 0;
        ++counts.sent;
        if (options.delete_local && !options.zip_mode) {
            // Reached after send() returned without throwing, so a file that failed keeps its
            // local copy. A failed removal is logged and does not count against the upload.
            fs::remove(file.path, ec);
            if (ec) logging::root().warning(sanitize_for_log("Could not delete uploaded file " + file.relative));
        }
    }
    // The loop's increment still runs after the file that set `stopped`, so index names the first
    // file not tried. With 10 files and a refusal at index 2, index is 3 and 7 files are left;
    // `failures` gains those 7 beside the refused one.
    const std::size_t not_tried = files.size() - index;
    if (not_tried > 0) {
        for (; index < files.size(); ++index) failures.emplace_back(files[index].relative, "not sent: the upload stopped");
        tell(fmt::format("{} upload stopped: {}; {} more file(s) not sent", label, stopped, not_tried), true);
    }
    // A folder without regular files also ends here: "success" with a total of 0.
    if (failures.empty()) return "success";
    if (not_tried > 0) {
        if (counts.sent > 0)
            return fmt::format("Failed to upload {} of {} files (stopped: {})", failures.size(), files.size(), stopped);
        // The unsent files were appended last, so the front entry is a real failure with its own
        // reason.
        return fmt::format("Upload failed: {} (stopped: {}; none of {} files sent)", failures.front().second, stopped,
                           files.size());
    }
    if (counts.sent > 0) return fmt::format("Failed to upload {} of {} files after retries", failures.size(), files.size());
    return "Upload failed: " + failures.front().second;
}

// Divides rounding up, so the parts cover the whole file. At 16 MiB and 10,000 parts the policy
// size suffices up to 160,000 MiB; a file of 200,000 MiB gets 20 MiB parts. A max_parts of 0
// counts as 1, which avoids dividing by zero.
std::uint64_t part_size_for(std::uint64_t size, const TransferPolicy& policy) {
    const std::uint64_t parts = std::max<std::uint64_t>(policy.max_parts, 1);
    return std::max(policy.part_size, (size + parts - 1) / parts);
}

// Opens the file anew and holds the whole range in memory, so `length` sets the memory one call
// needs.
std::string read_range(const fs::path& path, std::uint64_t offset, std::uint64_t length, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    std::string data(length, '\0');
    if (in) {
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(data.data(), static_cast<std::streamsize>(length));
    }
    // A read that meets the end of the file early sets the stream's fail state. The failure is not
    // retryable, so the budget passes it on without waiting.
    if (!in || static_cast<std::uint64_t>(in.gcount()) != length)
        throw RequestFailure(what + ": the file could not be read or changed while uploading", false);
    return data;
}

// The slashes are copied unencoded between segments, and an empty segment stays: "a//b" keeps
// both. For the last segment the count passed to substr reaches past the end and is clamped.
std::string encode_object_path(const std::string& name) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        out += url_encode_path_segment(name.substr(start, slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// A plain text search: an opening tag with attributes is not found, and entities in the text are
// left as they are. A missing closing tag gives an empty answer.
std::string xml_element(const std::string& body, const std::string& tag, std::size_t max) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const auto start = body.find(open);
    if (start == std::string::npos) return {};
    const auto from = start + open.size();
    const auto end = body.find(close, from);
    if (end == std::string::npos) return {};
    return body.substr(from, std::min(end - from, max));
}

std::string http_date_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // The format ends in a literal "GMT", so the broken-down time has to be UTC, not local. The
    // result is 29 characters, well inside the buffer.
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const auto& secret : secrets) {
        // The length test also keeps out an empty secret, which find() would match at the same
        // position again and again.
        if (secret.size() < 4) continue;  // too short to tell from ordinary text
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at))
            out.replace(at, secret.size(), kRedacted);
    }
    // Runs after the replacing, so secrets are looked for in the text as it came, before
    // sanitize_for_log can alter it.
    return sanitize_for_log(out);
}

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first: 0xAF becomes "af". A SHA-256 digest gives 64 lower-case
        // digits.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest.data(), &length);
    // The digest is raw bytes and may contain zeros, so the string is built from the length, not
    // up to a terminator.
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string base64_encode(std::string_view data) {
    // Four characters for every three bytes begun: 5 bytes give 4 * (7 / 3) = 8. EVP_EncodeBlock
    // also writes a closing zero, which lands on the string's own terminator and is not counted in
    // n.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Unpadded text is refused here, and so is empty text: the caller gets no value, not an empty
    // one.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(3 * text.size() / 4, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // For "TWE=" n is 3; the one "=" takes it down to 2, leaving "Ma". Without this a decoded key
    // would carry extra zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return out;
}

std::string CloudBackend::upload(const std::string& local_path, const std::string& backup_name,
                                 const UploadOptions& options) {
    // Clears stop_ on return and on an exception alike, so that a later upload_text_blob does not
    // call the stop test of a finished upload.
    struct StopScope {
        std::function<bool()>& slot;
        ~StopScope() { slot = nullptr; }
    } scope{stop_};
    stop_ = options.cancel_check;
    return upload_backup(local_path, backup_name, options, policy_, label_,
                         [this](const LocalFile& file, const std::string& name, AttemptBudget& budget) {
                             send_file(file, name, budget);
                         },
                         last_upload_failures, last_upload_counts);
}

std::string CloudBackend::describe_destination() const { return label_ + " " + destination(); }

void CloudBackend::cleanup_local(const std::string& folder_path, const std::string& archive_path, bool delete_local) {
    if (delete_local) remove_local_copy(folder_path, archive_path);
}

// The budget has no cancel check, so its waits run to their end. A failure is logged and answered
// as false, leaving the caller to decide whether it matters.
bool CloudBackend::upload_text_blob(const std::string& text, const std::string& backup_name,
                                    const std::string& blob_name) {
    AttemptBudget budget(policy_, nullptr, label_);
    try {
        budget.run([&] { put_text(backup_name + "/" + blob_name, text, blob_name); });
        return true;
    } catch (const std::exception& e) {
        logging::root().error(sanitize_for_log(label_ + " upload of " + blob_name + " failed: " + e.what()));
        return false;
    }
}

void remove_local_copy(const std::string& folder_path, const std::string& archive_path) {
    std::error_code ec;
    // symlink_status looks at the path itself, so a link whose target is gone still counts as
    // present. The folder goes first: if its removal raises, the archive is left in place.
    if (!folder_path.empty() && fs::exists(fs::symlink_status(folder_path, ec)))
        cleanup_local_directory(folder_path, nullptr);
    if (!archive_path.empty()) fs::remove(archive_path);  // raises when it cannot
}

}  // namespace vellumir::cloud
