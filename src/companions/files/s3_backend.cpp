/*
 * Stores a backup's files and texts as objects in an S3 bucket, or in a store with the same API.
 * The constructor refuses unusable settings, so the later code builds URLs and credentials from
 * them without further checks. Each upload then goes through send, which turns a method, key,
 * query and body into one signed request on the shared session. send_file chooses between one PUT
 * and send_in_parts, which opens an upload, sends the parts in order and completes it, or aborts
 * it on failure.
 */
#include "companions/files/s3_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "companions/net/session.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"

namespace vellumir {

namespace {

// The bucket is put into a host name or a path without encoding, so this character set is what
// keeps '/', '?' and ':' out of the URL.
bool valid_bucket_name(const std::string& name) {
    if (name.size() < 3 || name.size() > 63) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// The region lands both in the host name and in the colon-separated signing string, so a ':' or
// '/' in it would change the meaning of either.
bool valid_region(const std::string& region) {
    return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

S3Backend::S3Backend(S3Settings settings, cloud::TransferPolicy policy)
    : CloudBackend("S3", policy), settings_(std::move(settings)), session_(std::make_shared<HttpSession>(2)) {
    constexpr const char* bucket_rule = "3-63 lower-case letters, digits, '.' or '-'";
    // Tested before the name rule, which would also refuse an empty name but report it as invalid
    // instead of missing.
    if (settings_.bucket.empty())
        throw SettingError::missing("s3_bucket", fmt::format("the bucket storage_type \"s3\" uploads to ({})", bucket_rule));
    if (!valid_bucket_name(settings_.bucket))
        throw SettingError::invalid("s3_bucket", fmt::format("expected a bucket name of {}", bucket_rule));
    if (!valid_region(settings_.region))
        throw SettingError::invalid("s3_region", "expected a region of lower-case letters, digits and '-', such as us-east-1");
    if (settings_.access_key.empty())
        throw SettingError::missing("s3_access_key", "storage_type \"s3\" signs every request with it and s3_secret_key");
    if (settings_.secret_key.empty())
        throw SettingError::missing("s3_secret_key", "storage_type \"s3\" signs every request with s3_access_key and it");
    while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
    // Trailing slashes are gone by now, so a '/' left after the scheme is a real path, and
    // object_url can add its own separator without doubling it.
    if (!settings_.endpoint.empty()) {
        const bool https = settings_.endpoint.rfind("https://", 0) == 0;
        const bool http = settings_.endpoint.rfind("http://", 0) == 0;
        const std::string host = url_host(settings_.endpoint);
        // For an https address this is 5 + 3 = 8, the first character of the host. Without "://"
        // the sum wraps round to 2, but such an endpoint has neither accepted scheme and is
        // refused below at the latest.
        const auto after_scheme = settings_.endpoint.find("://") + 3;
        if (host.empty() || settings_.endpoint.find_first_of("?#", after_scheme) != std::string::npos ||
            settings_.endpoint.find('/', after_scheme) != std::string::npos)
            throw SettingError::invalid("s3_endpoint",
                                        "expected a scheme and an address without a path, such as https://s3.example.com "
                                        "(empty: AWS)");
        // The keys sign every request; over plain http they would be open to the network.
        if (!https && !(http && is_loopback_host(host)))
            throw SettingError::invalid("s3_endpoint", "expected an https address (plain http only to this machine)");
    }
}

S3Backend::~S3Backend() = default;

// With bucket b and key k, an empty endpoint puts b in the host name and leaves /k as the path,
// while a set endpoint gets /b/k appended. The query is added as it stands, so callers must encode
// its values and sort its names.
std::string S3Backend::object_url(const std::string& key, const std::string& query) const {
    std::string url = settings_.endpoint.empty()
                          ? fmt::format("https://{}.s3.{}.amazonaws.com/{}", settings_.bucket, settings_.region,
                                        cloud::encode_object_path(key))
                          : fmt::format("{}/{}/{}", settings_.endpoint, settings_.bucket, cloud::encode_object_path(key));
    if (!query.empty()) url += "?" + query;
    return url;
}

// Both keys are handed over because send places both in the request's credentials.
std::string S3Backend::scrubbed(std::string_view text) const {
    return cloud::scrub(text, {settings_.access_key.reveal(), settings_.secret_key.reveal()});
}

// An absent body and an empty one differ: the empty string that opens a multipart upload still
// gets a content type, the absent body of the abort gets none. Both are hashed as zero bytes.
HttpResponse S3Backend::send(const std::string& method, const std::string& key, const std::string& query,
                             const std::optional<std::string>& body, const std::string& what, bool heed_stop) {
    HttpRequest req;
    req.method = method;
    req.url = object_url(key, query);
    req.body = body;
    if (body) req.content_type = "application/octet-stream";
    // The hash is part of what gets signed and must cover exactly the bytes in req.body, or the
    // store rejects the request.
    req.headers = {{"x-amz-content-sha256", cloud::sha256_hex(body.value_or(std::string()))}};
    req.aws_sigv4 = "aws:amz:" + settings_.region + ":s3";
    req.aws_credentials = settings_.access_key.reveal() + ":" + settings_.secret_key.reveal();
    // A completed multipart upload can still answer 200 with an error in its body.
    return send_request(*session_, std::move(req), what, "<Error>", heed_stop);
}

// One PUT whatever the length of the text, and without an AttemptBudget, unlike the file uploads.
void S3Backend::put_text(const std::string& key, const std::string& text, const std::string& what) {
    send("PUT", key, "", text, what);
}

// The limit is inclusive: a file of exactly single_put_limit bytes still goes in one PUT and is
// held in memory whole.
void S3Backend::send_file(const cloud::LocalFile& file, const std::string& key, cloud::AttemptBudget& budget) {
    if (file.size > policy().single_put_limit) return send_in_parts(file, key, budget);
    // Read outside the budget's callback, so repeated attempts send the same bytes without reading
    // the file again.
    const std::string data = cloud::read_range(file.path, 0, file.size, file.relative);
    budget.run([&] { return send("PUT", key, "", data, file.relative); });
}

void S3Backend::send_in_parts(const cloud::LocalFile& file, const std::string& key, cloud::AttemptBudget& budget) {
    const auto created = budget.run([&] { return send("POST", key, "uploads=", std::string(), file.relative); });
    const std::string upload_id = cloud::xml_element(created.body, "UploadId");
    // Thrown before the try block because without an id there is no upload that could be aborted.
    if (upload_id.empty()) throw cloud::RequestFailure(file.relative + ": the store gave no upload id", false);
    const std::string id_query = "uploadId=" + url_encode(upload_id);
    // From here on the store holds an open upload, so whatever can fail belongs inside this block
    // to reach the abort below.
    try {
        const std::uint64_t part_size = cloud::part_size_for(file.size, policy());
        // Position i holds the tag of part i + 1. The next part number is taken from the size, so
        // exactly one tag must be added per part sent.
        std::vector<std::string> etags;
        for (std::uint64_t offset = 0; offset < file.size; offset += part_size) {
            budget.check_cancel();
            // The last part takes what is left: 25 bytes in parts of 10 give offsets 0, 10 and 20
            // with lengths 10, 10 and 5.
            const auto length = std::min(part_size, file.size - offset);
            const std::string data = cloud::read_range(file.path, offset, length, file.relative);
            // Keys sorted: the signed query is the canonical one.
            const std::string query = fmt::format("partNumber={}&{}", etags.size() + 1, id_query);
            // A retry sends this part again; parts the store acknowledged are not sent twice.
            const auto answer = budget.run([&] { return send("PUT", key, query, data, file.relative); });
            const auto etag = answer.header("etag");
            if (!etag || etag->empty()) throw cloud::RequestFailure(file.relative + ": a part was not acknowledged", false);
            // The tag is the store's text, going back into an XML body.
            std::string escaped;
            // Going character by character means the '&' of an inserted entity is not escaped
            // again. Quotes around a tag stay, as element text allows them.
            for (char c : *etag) escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
            etags.push_back(escaped);
        }
        // The last look at the stop before the completing request, which turns the parts into a
        // visible object.
        budget.check_cancel();
        std::string manifest = "<CompleteMultipartUpload>";
        // Parts are listed in ascending number, as the completion request requires.
        for (std::size_t i = 0; i < etags.size(); ++i)
            manifest += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
        manifest += "</CompleteMultipartUpload>";
        budget.run([&] { return send("POST", key, id_query, manifest, file.relative); });
    } catch (const std::exception&) {
        // The store would keep (and bill) the parts of an upload nobody finishes; after a stop too.
        try {
            // heed_stop is false because a stop may be the very reason for being here, and it
            // would otherwise cut off this request too.
            send("DELETE", key, id_query, std::nullopt, file.relative, false);
        } catch (const std::exception& e) {
            // Only logged, so a failed abort does not replace the error that ended the upload.
            logging::root().warning(sanitize_for_log(std::string("Could not abort the multipart upload: ") + e.what()));
        }
        // The inner handler is finished, so this rethrows the original upload error to the caller.
        throw;
    }
}

// Shows the endpoint as stored, without trailing slashes; the bucket is named separately because a
// path-style address does not contain it.
std::string S3Backend::destination() const {
    const std::string address = settings_.endpoint.empty()
                                    ? fmt::format("https://{}.s3.{}.amazonaws.com", settings_.bucket, settings_.region)
                                    : settings_.endpoint;
    return fmt::format("bucket '{}' at {}", settings_.bucket, address);
}

std::string S3Backend::get_backup_location(const std::string& backup_name) const {
    return "s3://" + settings_.bucket + "/" + backup_name + "/";
}

}  // namespace vellumir
