/*
 * Uploads files and short texts to an Azure Blob Storage container with PUT requests, authorised
 * by an account key or a shared access signature. The connection string is first parsed and
 * checked into settings, which the backend then keeps for its lifetime. Uploads all pass through
 * one send method that builds the address, the headers and the authorisation. Small files go up in
 * one request; larger ones go up as blocks that become the blob only when a final list commits
 * them, so the blocks must come first and the list must keep their order.
 */
#include "companions/files/azure_backend.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "companions/net/session.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/ascii.hpp"

namespace vellumir {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The size test comes first, so front and back are not called on an empty name.
bool valid_container(const std::string& name) {
    if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The path part of an absolute URL ("" when it has none).
std::string url_path(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? std::string() : url.substr(slash);
}

// "%2B" and the like back to bytes ("+" stays: a signature's own character).
std::string url_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both characters must be hex digits before stoi runs, so it cannot throw; an incomplete
        // escape such as a final "%2" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Reads the "Key=Value;" parts first, in any order, then fills in the endpoint and checks the
// result. Throws a SettingError at the first rule that fails, so settings that are returned have
// passed all of them.
AzureSettings azure_settings_from(const Secret& connection_string, const std::string& container) {
    AzureSettings settings;
    settings.container = container;
    std::string protocol = "https", suffix = "core.windows.net";
    const std::string& text = connection_string.reveal();
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first "=" only, since values hold more of them: base64 padding in a key,
        // or the parameters of a signature.
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        // Names match with exact case, unknown ones are ignored and a repeated one takes its last
        // value. A leading "?" is cut from the signature because send adds its own separator.
        if (key == "AccountName") settings.account = value;
        else if (key == "AccountKey") settings.account_key = Secret(value);
        else if (key == "BlobEndpoint") settings.blob_endpoint = value;
        else if (key == "SharedAccessSignature") settings.sas = Secret(value.empty() || value[0] != '?' ? value : value.substr(1));
        else if (key == "DefaultEndpointsProtocol") protocol = value;
        else if (key == "EndpointSuffix") suffix = value;
    }
    if (settings.blob_endpoint.empty() && !settings.account.empty())
        settings.blob_endpoint = protocol + "://" + settings.account + ".blob." + suffix;
    while (!settings.blob_endpoint.empty() && settings.blob_endpoint.back() == '/') settings.blob_endpoint.pop_back();
    // The connection string is a secret: its refusals name what it lacks, never what it holds.
    const auto refused = [](const std::string& why) { return SettingError::invalid("azure_connection_string", why); };
    // Tested before the other rules so that an unset string is reported as missing, not as
    // invalid.
    if (text.empty())
        throw SettingError::missing("azure_connection_string",
                                    "storage_type \"azure\" reaches its container with AccountName and AccountKey, or "
                                    "BlobEndpoint and SharedAccessSignature");
    if (settings.blob_endpoint.empty()) throw refused("expected AccountName or BlobEndpoint");
    if (settings.account.empty() && !settings.account_key.empty()) throw refused("expected AccountName with AccountKey");
    if (settings.account_key.empty() && settings.sas.empty()) throw refused("expected AccountKey or SharedAccessSignature");
    // Checked here because azure_shared_key has no way to report a key that does not decode.
    if (!settings.account_key.empty() && !cloud::base64_decode(settings.account_key.reveal()))
        throw refused("expected an AccountKey in base64");
    constexpr const char* container_rule = "3-63 lower-case letters, digits or '-', not starting or ending with '-'";
    if (container.empty())
        throw SettingError::missing("azure_container",
                                    fmt::format("the container storage_type \"azure\" uploads to ({})", container_rule));
    if (!valid_container(container))
        throw SettingError::invalid("azure_container", fmt::format("expected a container name of {}", container_rule));
    const std::string& endpoint = settings.blob_endpoint;
    const bool https = endpoint.rfind("https://", 0) == 0, http = endpoint.rfind("http://", 0) == 0;
    const std::string host = url_host(endpoint);
    // The container and blob path are appended to the endpoint, so a query or fragment in it would
    // swallow them.
    if (host.empty() || endpoint.find_first_of("?#") != std::string::npos)
        throw refused("expected a BlobEndpoint address without a query, such as https://account.blob.core.windows.net");
    // The key signs, and the signature grants, every request: never over plain http to the network.
    if (!https && !(http && is_loopback_host(host)))
        throw refused("expected an https blob endpoint (plain http only to this machine)");
    return settings;
}

// Builds the text the service rebuilds from the request it receives, and signs it with
// HMAC-SHA256. The order is fixed: method, standard headers, x-ms headers, resource path, query.
// Any difference from what is sent makes the service refuse the request.
std::string azure_shared_key(const std::string& account, const std::string& key, const std::string& method,
                             const std::string& url_path, const Pairs& query, const Pairs& headers) {
    auto header = [&](const std::string& name) {
        for (const auto& [k, v] : headers)
            if (ascii::lower(k) == name) return v;
        // An absent header still takes its line, left empty. Requests from send carry x-ms-date
        // and no Date, so the date line is one of these.
        return std::string();
    };
    std::string length = header("content-length");
    // The service expects an empty line for an empty body, not "0".
    if (length == "0") length.clear();
    std::string to_sign = method + "\n" + header("content-encoding") + "\n" + header("content-language") + "\n" + length +
                          "\n" + header("content-md5") + "\n" + header("content-type") + "\n" + header("date") + "\n" +
                          header("if-modified-since") + "\n" + header("if-match") + "\n" + header("if-none-match") + "\n" +
                          header("if-unmodified-since") + "\n" + header("range") + "\n";
    Pairs ms;
    for (const auto& [k, v] : headers)
        if (ascii::lower(k).rfind("x-ms-", 0) == 0) ms.emplace_back(ascii::lower(k), v);
    // The service sorts these headers by name, so the order in which the caller added them must
    // not matter.
    std::sort(ms.begin(), ms.end());
    for (const auto& [k, v] : ms) to_sign += k + ":" + v + "\n";
    // The account comes before the path as sent: account acme and path /photos/a.txt give
    // "/acme/photos/a.txt".
    to_sign += "/" + account + url_path;
    Pairs params;
    for (const auto& [k, v] : query) params.emplace_back(ascii::lower(k), v);
    std::sort(params.begin(), params.end());
    // Values go in unencoded, unlike in the address. comp=block with blockid=QQ== adds
    // "\nblockid:QQ==\ncomp:block", sorted by name.
    for (const auto& [k, v] : params) to_sign += "\n" + k + ":" + v;
    const auto raw_key = cloud::base64_decode(key);
    return "SharedKey " + account + ":" + cloud::base64_encode(cloud::hmac_sha256(raw_key.value_or(""), to_sign));
}

cloud::TransferPolicy AzureBackend::default_policy() {
    cloud::TransferPolicy policy;
    policy.attempts = 8;
    return policy;
}

AzureBackend::AzureBackend(AzureSettings settings, cloud::TransferPolicy policy)
    : CloudBackend("Azure", policy), settings_(std::move(settings)), session_(std::make_shared<HttpSession>(2)) {}

AzureBackend::~AzureBackend() = default;

// Takes the credentials out of a text, so that a message quoting a request address does not reveal
// them.
std::string AzureBackend::scrubbed(std::string_view text) const {
    std::vector<std::string> secrets = {settings_.account_key.reveal(), settings_.sas.reveal()};
    // The signature alone is the credential too, as sent (encoded) and decoded.
    const std::string& sas = settings_.sas.reveal();
    for (auto at = sas.find("sig="); at != std::string::npos; at = sas.find("sig=", at + 4)) {
        // Accepts "sig=" only at the start of a parameter, so a longer name that ends in "sig" is
        // passed over.
        if (at != 0 && sas[at - 1] != '&') continue;
        // In "sv=1&sig=a%2Bb&se=2" the match is at 5 and the next "&" at 14, so 14 - 5 - 4 = 5
        // characters are taken: "a%2Bb", which decodes to "a+b". With no "&" after it, substr
        // stops at the end of the text.
        const std::string value = sas.substr(at + 4, sas.find('&', at) - at - 4);
        secrets.push_back(value);
        secrets.push_back(url_decode(value));
    }
    return cloud::scrub(text, secrets);
}

void AzureBackend::send(const std::string& blob, const Pairs& query, const std::string& body, bool whole_blob,
                        const std::string& what) {
    const std::string base = settings_.blob_endpoint + "/" + settings_.container + "/" + cloud::encode_object_path(blob);
    std::string url = base;
    // Becomes "&" after the first parameter, so the signature added below joins correctly with or
    // without a query.
    char sep = '?';
    for (const auto& [k, v] : query) {
        url += sep + url_encode(k) + "=" + url_encode(v);
        sep = '&';
    }
    Pairs headers = {{"Content-Length", std::to_string(body.size())},
                     {"Content-Type", "application/octet-stream"},
                     {"x-ms-date", cloud::http_date_now()},
                     {"x-ms-version", kAzureBlobVersion}};
    // Goes with a request that writes a whole blob; single blocks and the block list are sent
    // without it.
    if (whole_blob) headers.emplace_back("x-ms-blob-type", "BlockBlob");
    // The key wins when the settings hold both. It signs base and the query apart, so the headers
    // must be complete by now; x-ms headers added later would be missing from the signature.
    if (!settings_.account_key.empty()) {
        headers.emplace_back("Authorization", azure_shared_key(settings_.account, settings_.account_key.reveal(), "PUT",
                                                               url_path(base), query, headers));
    } else {
        // Appended as it is: the signature is already URL-encoded, and encoding it again would
        // change it.
        url += sep + settings_.sas.reveal();
    }
    HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.body = body;
    req.content_type = "application/octet-stream";
    // These two were listed for the signature; the request already carries them through body and
    // content_type.
    for (const auto& [k, v] : headers)
        if (k != "Content-Length" && k != "Content-Type") req.headers.emplace_back(k, v);
    send_request(*session_, std::move(req), what);
}

void AzureBackend::send_file(const cloud::LocalFile& file, const std::string& blob, cloud::AttemptBudget& budget) {
    // An empty file takes this way too, so the block list below always names at least one block.
    if (file.size <= policy().single_put_limit) {
        // Read outside the lambda, so running it again would send the same bytes without another
        // read.
        const std::string data = cloud::read_range(file.path, 0, file.size, file.relative);
        budget.run([&] { send(blob, {}, data, true, file.relative); });
        return;
    }
    // Blocks the service has not been told to commit are dropped by it after a week: a cancel or
    // a failure leaves nothing that lasts.
    const std::uint64_t block_size = cloud::part_size_for(file.size, policy());
    std::vector<std::string> ids;
    for (std::uint64_t offset = 0; offset < file.size; offset += block_size) {
        budget.check_cancel();
        // The last block takes what is left: 10 MiB in blocks of 4 MiB gives 4, 4 and 2.
        const auto length = std::min(block_size, file.size - offset);
        const std::string data = cloud::read_range(file.path, offset, length, file.relative);
        // Every id of a blob has the same length, as the service requires.
        const std::string id = cloud::base64_encode(fmt::format("block-{:08d}", ids.size()));
        budget.run([&] { send(blob, {{"comp", "block"}, {"blockid", id}}, data, false, file.relative); });
        // Added only after the block has been sent. The size of ids also numbers the next block,
        // and its order is the order of the bytes in the blob.
        ids.push_back(id);
    }
    // The last chance to stop before the commit replaces the blob's content.
    budget.check_cancel();
    // Base64 ids contain no character that XML needs escaped.
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (const auto& id : ids) list += "<Latest>" + id + "</Latest>";
    list += "</BlockList>";
    budget.run([&] { send(blob, {{"comp", "blocklist"}}, list, false, file.relative); });
}

std::string AzureBackend::destination() const {
    // Settings made from a BlobEndpoint and a signature may have no account name; the host stands
    // in for it.
    const std::string account = settings_.account.empty() ? url_host(settings_.blob_endpoint) : settings_.account;
    return fmt::format("account '{}', container '{}' at {}", account, settings_.container, settings_.blob_endpoint);
}

std::string AzureBackend::get_backup_location(const std::string& backup_name) const {
    return settings_.blob_endpoint + "/" + settings_.container + "/" + backup_name + "/";
}

// One direct request without an attempt budget, so a failure goes straight to the caller.
void AzureBackend::put_text(const std::string& blob, const std::string& text, const std::string& what) {
    send(blob, {}, text, true, what);
}

}  // namespace vellumir
