/*
 * Reads, checks and prints the settings of a backup run. One table, fields(), pairs a setting's
 * name with a pointer to its BackupConfig member, and the member's type picks how a value is
 * parsed, stored and shown. Values come in through from_json and from_json_file, or one at a time
 * through apply_override; these paths refuse an unknown name or a value of the wrong kind and end
 * with check_ranges. prepare_for_run comes after them and before the run: it checks what must be
 * present or fit together, then brings portal_url and storage_type into their final form. Reading
 * goes through get_setting and the text functions, which put a placeholder in place of a Secret.
 */
#include "companions/run/config.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/net/proxies.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/runtime/never_destroyed.hpp"
#include "companions/text/ascii.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vellumir {

namespace {

using C = BackupConfig;
using Member = std::variant<bool C::*, std::int64_t C::*, double C::*, std::string C::*, std::vector<std::string> C::*,
                            std::optional<std::string> C::*, std::optional<std::vector<std::string>> C::*,
                            Secret C::*>;

// The alternative held by `member` is the setting's type as far as this code is concerned:
// std::visit turns it into a compile-time branch, so no separate type tag has to be kept in step.
struct Field {
    const char* name;
    Member member;
};

// Every setting, in declaration order.
const std::vector<Field>& fields() {
    // Built on the first call and never changed after, so pointers to its elements stay valid. A
    // member left out of this table cannot be set or read by name. The order matters:
    // setting_names() hands it out, and unknown_setting() settles ties by it.
    static const NeverDestroyed<std::vector<Field>> all(std::vector<Field>{
        {"username", &C::username},
        {"password", &C::password},
        {"portal_url", &C::portal_url},
        {"org_name", &C::org_name},
        {"is_agol", &C::is_agol},
        {"save_path", &C::save_path},
        {"filename_prefix", &C::filename_prefix},
        {"storage_type", &C::storage_type},
        {"version", &C::version},
        {"oauth_refresh_token", &C::oauth_refresh_token},
        {"oauth_client_id", &C::oauth_client_id},
        {"oauth_keyring_service", &C::oauth_keyring_service},
        {"proxy_string", &C::proxy_string},
        {"azure_connection_string", &C::azure_connection_string},
        {"s3_access_key", &C::s3_access_key},
        {"s3_secret_key", &C::s3_secret_key},
        {"nonadmin_version", &C::nonadmin_version},
        {"owner_filter", &C::owner_filter},
        {"sort_option", &C::sort_option},
        {"item_types", &C::item_types},
        {"full_scan", &C::full_scan},
        {"include_group_shared", &C::include_group_shared},
        {"only_authoritative", &C::only_authoritative},
        {"groups", &C::groups},
        {"folders", &C::folders},
        {"tags", &C::tags},
        {"categories", &C::categories},
        {"exclude_categories", &C::exclude_categories},
        {"exclude_tags", &C::exclude_tags},
        {"exclude_types", &C::exclude_types},
        {"exclude_ids", &C::exclude_ids},
        {"exclude_groups", &C::exclude_groups},
        {"incremental_days", &C::incremental_days},
        {"incremental_capable", &C::incremental_capable},
        {"thread_count", &C::thread_count},
        {"timeout_minutes", &C::timeout_minutes},
        {"get_sd", &C::get_sd},
        {"get_service_definitions", &C::get_service_definitions},
        {"skip_deprecated", &C::skip_deprecated},
        {"get_empty", &C::get_empty},
        {"get_dependencies", &C::get_dependencies},
        {"backup_hflv_data", &C::backup_hflv_data},
        {"protect_items", &C::protect_items},
        {"tag_backup_items", &C::tag_backup_items},
        {"verbose", &C::verbose},
        {"zip_results", &C::zip_results},
        {"delete_local", &C::delete_local},
        {"days_to_delete", &C::days_to_delete},
        {"keep_monthly", &C::keep_monthly},
        {"revalidate_zips", &C::revalidate_zips},
        {"cleanup_dry_run", &C::cleanup_dry_run},
        {"azure_container", &C::azure_container},
        {"s3_bucket", &C::s3_bucket},
        {"s3_region", &C::s3_region},
        {"s3_endpoint", &C::s3_endpoint},
        {"email_list", &C::email_list},
        {"from_email", &C::from_email},
        {"from_pass", &C::from_pass},
        {"smtp_server", &C::smtp_server},
        {"smtp_port", &C::smtp_port},
        {"smtp_username", &C::smtp_username},
        {"smtp_password", &C::smtp_password},
        {"schedule_name", &C::schedule_name},
        {"schedule_id", &C::schedule_id},
        {"dir_name", &C::dir_name},
        {"from_parameters_file", &C::from_parameters_file},
    });
    return *all;
}

// Compares names exactly, letter case included, and gives null for an unknown one; callers that
// set a value turn that null into unknown_setting().
const Field* find_field(std::string_view name) {
    for (const auto& f : fields())
        if (name == f.name) return &f;
    return nullptr;
}

// Names the kind of a value and not the value itself, so a refusal built from it cannot repeat a
// password that was put under the wrong key.
const char* json_kind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a flag";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "a whole number";
        case nlohmann::json::value_t::number_float: return "a number";
        case nlohmann::json::value_t::string: return "a text";
        case nlohmann::json::value_t::array: return "a list";
        case nlohmann::json::value_t::object: return "an object";
        default: return "an unsupported value";
    }
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) between two names, letter
// case ignored.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // std::tolower is undefined for negative values, which a plain char holds for non-ASCII bytes
    // where char is signed; hence the cast to unsigned char first.
    const auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 stand for an empty name, where each character costs one edit.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters of both prefixes are the same pair the other way round, so
            // one swap on top of the distance before the pair is enough: "tgas" is 1 away from
            // "tags", where two substitutions would make it 2.
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// An unknown key names the setting it most likely stands for: the nearest name within a third of
// its length in edits (at least two), the first in declaration order on a tie.
[[noreturn]] void unknown_setting(std::string_view name) {
    // For "thread_cout" (11 characters) the limit is max(2, 3) = 3, and "thread_count" is 1 edit
    // away, so it is suggested. `best` starts one past the limit, so a name farther off than the
    // limit never replaces it, and the strict comparison keeps the first of equals.
    const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
    const char* nearest = nullptr;
    std::size_t best = limit + 1;
    for (const auto& f : fields())
        if (const auto d = edit_distance(name, f.name); d < best) best = d, nearest = f.name;
    if (nearest) throw ConfigurationError(fmt::format("Unknown setting \"{}\" (did you mean {}?)", name, nearest));
    throw ConfigurationError(fmt::format("Unknown setting \"{}\"", name));
}

// Being [[noreturn]], it can end a function that returns a value, as in override_bool(), and code
// after a failed check can rely on the check having passed.
[[noreturn]] void bad_value(std::string_view name, std::string_view expected, std::string_view got) {
    throw SettingError::invalid(std::string(name), fmt::format("expected {}, got {}", expected, got));
}

// A number beyond what the setting's kind holds. Loading a file adds where the number stands.
class NumberDoesNotFit : public SettingError {
public:
    // The base is initialized before kind_, so the message is built from `kind` before the move
    // empties it. kind_ is kept apart for from_json_file(), which writes its own message with the
    // position in it.
    NumberDoesNotFit(std::string name, std::string kind)
        : SettingError(SettingError::invalid(name, "the number does not fit " + kind)), kind_(std::move(kind)) {}
    const std::string& name() const { return setting(); }
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

[[noreturn]] void missing_setting(std::string_view name, std::string_view what) {
    throw SettingError::missing(std::string(name), std::string(what));
}

// 2^63: the first whole number past what std::int64_t holds, exact as a double.
constexpr double kInt64Bound = 9223372036854775808.0;

// Takes the whole list or nothing: the first element that is not a text ends it. ["a", 3] is
// refused as "a list holding a whole number". An empty array is a valid, empty list.
std::vector<std::string> json_text_list(std::string_view name, const nlohmann::json& v) {
    if (!v.is_array()) bad_value(name, "a list of texts", json_kind(v));
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) bad_value(name, "a list of texts", fmt::format("a list holding {}", json_kind(e)));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A JSON array of texts, or comma-separated text; empty text is the empty list.
std::vector<std::string> override_list(std::string_view name, const std::string& text) {
    const std::string t = ascii::trim(text);
    // The first character after trimming decides the form. Text starting with "[" is read as JSON
    // and is not tried as a comma-separated list when that fails. The JSON form is the way to give
    // an entry that holds a comma.
    if (!t.empty() && t.front() == '[') {
        // With exceptions turned off, a syntax error comes back as a discarded value, which must
        // be tested for before the result is used.
        nlohmann::json parsed = nlohmann::json::parse(t, nullptr, false);
        if (parsed.is_discarded()) bad_value(name, "a list of texts", "malformed JSON");
        return json_text_list(name, parsed);
    }
    std::vector<std::string> out;
    if (t.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = t.find(',', start);
        std::string part = ascii::trim(std::string_view(t).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Blank entries are dropped, so "a, ,b," gives the two entries "a" and "b".
        if (!part.empty()) out.push_back(std::move(part));
        // The entry after the last comma is handled before this test, so the loop ends after it
        // and not before it.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Whole numbers and counts read from overrides; the text must be the number and nothing else.
std::int64_t override_int(std::string_view name, const std::string& text) {
    const std::string t = ascii::trim(text);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // On overflow std::from_chars still moves p past all the digits. "99999999999999999999"
    // therefore reports a number that does not fit, while the same digits followed by "x" fall
    // through to the next test and count as other text.
    if (ec == std::errc::result_out_of_range && p == t.data() + t.size())
        throw NumberDoesNotFit(std::string(name), "a whole number");
    // The test on p refuses trailing text such as "12x" or "3.5". A leading "+" is refused too, as
    // std::from_chars does not accept one.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) bad_value(name, "a whole number", "other text");
    return v;
}

double override_number(std::string_view name, const std::string& text) {
    const std::string t = ascii::trim(text);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // std::from_chars reads "inf" and "nan" as numbers; the isfinite test turns them away here,
    // for every setting held as a double.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v))
        bad_value(name, "a number", "other text");
    return v;
}

bool override_bool(std::string_view name, const std::string& text) {
    // Trimmed and lowered first, so " TRUE " is true. Words such as "yes" or "on" are refused
    // rather than taken as false.
    const std::string t = ascii::lower(ascii::trim(text));
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
    bad_value(name, "true, false, 1 or 0", "other text");
}

// Whole-valued numbers print as whole numbers: the host writes minutes and days that way.
std::string number_text(double v) {
    // 30.0 prints as "30", while 0.5 goes to py_float. The bound of 1e15 keeps the cast well
    // inside std::int64_t, and testing isfinite first keeps infinity, which equals its own trunc,
    // away from it.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
    return pyfmt::py_float(v);
}

// What one export worker may hold at once: its own thread and the timed thread its export runs
// on, and a connection and a file being written for each, with as many again for an export that
// overran its time limit and goes on; beside what the run keeps for itself (its logs, the pool's
// spare connections, the sign-in's refresh, the update check).
constexpr rlim_t kFilesPerWorker = 4, kThreadsPerWorker = 4, kRunOwnFiles = 64, kRunOwnThreads = 64;

// The highest thread count allowed here and, if a limit of the machine set it, the words that tell
// the user so.
struct ThreadCountBound {
    std::int64_t most = BackupConfig::kMaxThreadCount;
    const char* because = nullptr;  // the limit that lowered it, if one did
};

ThreadCountBound thread_count_bound() {
    ThreadCountBound bound;
    // Lowers the bound to the number of workers that fit under one limit after the run's own share
    // is taken off. A soft limit of 1024 open files gives (1024 - 64) / 4 = 240.
    const auto lower_to = [&](int resource, rlim_t own, rlim_t each, const char* because) {
        rlimit limit{};
        // A limit that cannot be read, or is unlimited, leaves the bound as it was.
        if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
        // rlim_t is unsigned, so subtracting from a limit below the run's own share would wrap to
        // a huge count; the comparison makes it 0 instead.
        const rlim_t workers = limit.rlim_cur > own ? (limit.rlim_cur - own) / each : 0;
        // At least one worker is allowed however low the limit, since otherwise no thread_count
        // could pass check_ranges(). The strict comparison means the second limit replaces the
        // first, and its reason, only when it is lower still.
        if (workers < static_cast<rlim_t>(bound.most)) bound = {std::max<std::int64_t>(1, static_cast<std::int64_t>(workers)), because};
    };
    lower_to(RLIMIT_NOFILE, kRunOwnFiles, kFilesPerWorker, "this machine's limit on open files");
    lower_to(RLIMIT_NPROC, kRunOwnThreads, kThreadsPerWorker, "this machine's limit on processes");
    return bound;
}

// Looks at the numeric settings alone and throws at the first one out of range; choices and
// required texts wait for prepare_for_run(). Values left at their defaults are tested too, so the
// machine's limits apply to a thread_count nobody has set.
void check_ranges(const BackupConfig& c) {
    const ThreadCountBound bound = thread_count_bound();
    if (c.thread_count < 1 || c.thread_count > bound.most)
        bad_value("thread_count",
                  fmt::format("a whole number from 1 to {}{}", bound.most,
                              bound.because ? fmt::format(" ({})", bound.because) : std::string()),
                  std::to_string(c.thread_count));
    // Written as a negated "in range" test because comparisons with NaN are false: NaN is refused
    // here, while testing for below 1 or above the maximum would let it through.
    if (!(c.timeout_minutes >= 1 && c.timeout_minutes <= BackupConfig::kMaxTimeoutMinutes))
        bad_value("timeout_minutes", fmt::format("a number from 1 to {}", number_text(BackupConfig::kMaxTimeoutMinutes)),
                  number_text(c.timeout_minutes));
    // A window below zero would put the cut-off in the future and keep only the undated items.
    if (!(std::isfinite(c.incremental_days) && c.incremental_days >= 0))
        bad_value("incremental_days", "a number of days from 0 (0: no incremental window)", number_text(c.incremental_days));
    // Port numbers are 16 bits wide, and 0 does not name a port one can connect to.
    if (c.smtp_port < 1 || c.smtp_port > 65535)
        bad_value("smtp_port", "a whole number from 1 to 65535", std::to_string(c.smtp_port));
}

// Quoted as JSON, so that a value with spaces, quotes, a NUL or nothing at all reads plainly.
std::string json_quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Why `url` cannot be the portal's address, as a refusal says it; empty when it can.
std::string portal_url_fault(const std::string& url) {
    const auto address = read_portal_address(url);
    switch (address.fault) {
        case PortalAddressFault::kUsable: return {};
        case PortalAddressFault::kNoHost:
            // An empty scheme tells the two cases apart: either the text has no scheme to begin
            // with, or it has one but no host after it.
            return address.scheme.empty() ? "an address without https://" : "an address without a host name";
        case PortalAddressFault::kUserInfo: return "an address with a user name";
        case PortalAddressFault::kQueryOrFragment: return "an address with a query or fragment";
        case PortalAddressFault::kNotHttps:
            return address.scheme == "http" ? "plain http to " + address.host + ", which is not this machine"
                                            : "an address of the scheme " + address.scheme;
    }
    // Reached for a fault that no case above handles, so that it still refuses the address and is
    // not taken for the empty text that means usable.
    return "an address the run cannot use";
}

// Line and column of the character at `index`, as an editor counts them: the column in
// characters, not bytes.
std::pair<std::size_t, std::size_t> line_and_column(const std::string& text, std::size_t index) {
    std::size_t line = 1, column = 1;
    // An index past the end is cut to the text's length, so an error at the end of a file points
    // just after its last character.
    for (std::size_t i = 0; i < std::min(index, text.size()); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // UTF-8 continuation bytes have the bits 10 at the top and are not counted, so a
            // two-byte "é" moves the column by one.
            ++column;
        }
    }
    return {line, column};
}

// Where the value of the outer object's member `key` starts in a valid JSON text (the last of a
// key given twice, as the parser keeps it).
std::optional<std::size_t> member_value_offset(const std::string& text, const std::string& key) {
    // Walks the text once with `i` as the shared cursor of the lambdas below. It checks little,
    // since it relies on the caller having parsed the same text without error.
    std::optional<std::size_t> found;
    std::size_t i = 0;
    const auto blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    const auto past_string = [&] {  // from the opening quote to past the closing one
        for (++i; i < text.size() && text[i] != '"'; ++i)
            if (text[i] == '\\') ++i;
        ++i;
    };
    blanks();
    if (i >= text.size() || text[i] != '{') return found;
    // The loop's first part steps over the opening brace; from then on each round reads one key
    // and its value.
    for (++i;;) {
        blanks();
        if (i >= text.size() || text[i] != '"') return found;
        const std::size_t key_start = i;
        past_string();
        const auto name = nlohmann::json::parse(text.substr(key_start, i - key_start), nullptr, false);
        blanks();
        ++i;  // the colon
        blanks();
        // The search goes on after a match, and a later one overwrites it; this is how the last of
        // a repeated key wins.
        if (name.is_string() && name.get<std::string>() == key) found = i;
        // Skips the value. A comma or brace ends it only at depth 0, so those inside nested lists
        // and objects are passed over; strings are skipped whole, so brackets within them do not
        // change the depth.
        for (int depth = 0; i < text.size();) {
            const char c = text[i];
            if (depth == 0 && (c == ',' || c == '}')) break;
            if (c == '"') {
                past_string();
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++i;
        }
        if (i >= text.size() || text[i] != ',') return found;
        ++i;
    }
}

// Reads a settings file only to find where it stops being readable (a syntax error, or a number
// too large for any number the parser holds) and the setting it happened in.
class FirstJsonFault final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::size_t> position;  // as the parser counts it: the characters read
    bool overflow = false;
    std::string setting;

    // The value events return true to keep the parser going, since their content is of no interest
    // here; parse_error() is the one event that stops it.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t& name) override {
        // Only keys of the outer object are settings. A key inside a nested object must not
        // replace the name of the setting it belongs to.
        if (depth_ == 1) key_ = name;
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // Keeps the position and the kind of error, and drops the parser's texts, which may hold part
    // of the file's content.
    bool parse_error(std::size_t at, const std::string&, const nlohmann::json::exception& e) override {
        position = at;
        overflow = e.id == 406;  // the parser's "number overflow"
        // Outside any object or list the fault belongs to no setting and `setting` stays empty. It
        // is empty as well when the outer value is a list, as no key has been read.
        if (depth_ >= 1) setting = key_;
        return false;
    }

private:
    bool enter() {
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    std::string key_;  // the outer object's member being read
};

const NeverDestroyed<std::vector<std::string>> kRequiredAttrs(std::vector<std::string>{
    "username", "password", "portal_url", "org_name", "is_agol", "save_path", "storage_type",
});

// Names are plain strings that the compiler does not compare with the members, so renaming a
// setting means changing it in these lists and in fields() as well.
const NeverDestroyed<std::vector<std::string>> kBehavioralAttrs(std::vector<std::string>{
    "thread_count",     "timeout_minutes",  "sort_option",        "item_types",
    "full_scan",        "get_sd",           "get_service_definitions", "protect_items",
    "get_dependencies", "backup_hflv_data", "include_group_shared", "only_authoritative",
    "skip_deprecated",  "get_empty",        "owner_filter",       "groups",
    "folders",          "tags",             "categories",         "exclude_categories",
    "exclude_tags",     "exclude_types",    "exclude_ids",        "exclude_groups",
    "incremental_days", "tag_backup_items", "zip_results",        "delete_local",
    "days_to_delete",   "keep_monthly",     "verbose",            "email_list",
});

const NeverDestroyed<std::vector<std::string>> kSecretAttrs(std::vector<std::string>{
    "password",      "from_pass",     "oauth_refresh_token", "oauth_client_id", "azure_connection_string",
    "s3_secret_key", "s3_access_key", "smtp_password",       "smtp_username",   "from_email",
    "proxy_string",
});

// Each entry must name a text setting, because check_fixed_choices() takes its value out as a
// std::string.
const NeverDestroyed<std::vector<BackupConfig::FixedChoices>> kFixedChoices(std::vector<BackupConfig::FixedChoices>{
    {"storage_type", {"local", "s3", "azure"}, true},
    {"sort_option", {"item type", "owner-item type", "Owner-Folder-Item Type", "Group-Item Type"}, true},
    {"item_types", {"All Items", "Feature Services Only", "All items except cached tile layers"}, true},
    {"get_sd", {"yes", "no"}},
    {"protect_items", {"", "Protect", "Unprotect"}},
});

}  // namespace

const std::vector<BackupConfig::FixedChoices>& BackupConfig::fixed_choices() { return *kFixedChoices; }

void BackupConfig::check_fixed_choices() const {
    for (const auto& setting : fixed_choices()) {
        const auto value = get_setting(setting.name);
        // An unset value is compared as empty text, so it passes only where the empty text is
        // itself a choice, as for protect_items. std::get throws if the setting holds something
        // other than text.
        const std::string text = value ? std::get<std::string>(*value) : std::string();
        const auto same = [&](const std::string& choice) {
            return setting.any_case ? ascii::lower(choice) == ascii::lower(text) : choice == text;
        };
        if (std::any_of(setting.choices.begin(), setting.choices.end(), same)) continue;
        // Builds the list as a sentence would have it: "local", "s3" or "azure" for three choices,
        // "yes" or "no" for two.
        std::string listed;
        for (std::size_t i = 0; i < setting.choices.size(); ++i)
            listed += (i == 0 ? "" : i + 1 == setting.choices.size() ? " or " : ", ") + json_quoted(setting.choices[i]);
        throw SettingError::invalid(setting.name, fmt::format("{} is not one of its choices {}{}", json_quoted(text), listed,
                                                              setting.any_case ? " (in any letter case)" : ""));
    }
}

// Every check comes before the first change, so a refusal leaves the settings as they were.
// Repeating the call after a success changes nothing more.
void BackupConfig::prepare_for_run() {
    if (portal_url.empty()) missing_setting("portal_url", "the address of the organization or portal to back up");
    if (const auto fault = portal_url_fault(portal_url); !fault.empty())
        bad_value("portal_url",
                  "an https address without a query or fragment, such as https://gis.example.org/portal (plain "
                  "http only to this machine)",
                  fault);
    // The run signs in with the password when there is one, else with a refresh token.
    if (!password.empty()) {
        // A username is demanded only along with a password; signing in with a refresh token needs
        // the token and the client id instead.
        if (username.empty()) missing_setting("username", "the account that signs in with the password");
    } else {
        if (oauth_refresh_token.empty())
            missing_setting("oauth_refresh_token",
                            "without a password the run signs in with a refresh token, and none is kept from an earlier run");
        if (oauth_client_id.empty()) missing_setting("oauth_client_id", "the application the refresh token was issued to");
    }
    if (save_path.empty()) missing_setting("save_path", "the folder under which the backup is made");
    // No path holds a NUL: the system would read the path only up to it.
    if (save_path.find('\0') != std::string::npos)
        bad_value("save_path", R"(a folder's path without NUL (\u0000))", json_quoted(save_path));
    if (!usable_filename_prefix(filename_prefix))
        bad_value("filename_prefix", R"(the start of a folder's name, without "/", "\" or NUL (\u0000), and not "." or "..")",
                  json_quoted(filename_prefix));
    // An empty proxy setting passes and means there is nothing to check. The refusal uses a fixed
    // message and does not quote the value, which is one of the secret settings.
    if (const auto proxy = parse_proxy_setting(proxy_string.reveal()); !proxy.text.empty() && !proxy.usable())
        throw SettingError::invalid("proxy_string", kProxyFormatMessage);
    check_fixed_choices();

    // "S3" passes the check above and becomes "s3" here. sort_option and item_types also match in
    // any letter case but keep the spelling they were given.
    storage_type = ascii::lower(storage_type);  // its choices are all lower-case
    // "https://host/portal/" would address "https://host/portal//sharing/rest", which a portal
    // may not answer; the scheme's own "//" stays.
    while (portal_url.ends_with('/') && !portal_url.ends_with("://")) portal_url.pop_back();
}

// Worked out anew on each call, from the same bound check_ranges() uses, so the number given here
// is one a setting can really take.
std::int64_t BackupConfig::max_thread_count() { return thread_count_bound().most; }

// Variables in one source file are initialized from top to bottom, so the lists must stay defined
// above these references, which bind to them at start-up.
const std::vector<std::string>& BackupConfig::REQUIRED_ATTRS = *kRequiredAttrs;

const std::vector<std::string>& BackupConfig::BEHAVIORAL_ATTRS = *kBehavioralAttrs;

const std::vector<std::string>& BackupConfig::SECRET_ATTRS = *kSecretAttrs;

bool BackupConfig::is_secret(std::string_view name) {
    // Goes by the list of names and not by the member's type, so a new secret setting needs its
    // name added to that list. An unknown name gives false.
    return std::find(SECRET_ATTRS.begin(), SECRET_ATTRS.end(), name) != SECRET_ATTRS.end();
}

const std::vector<std::string>& BackupConfig::setting_names() {
    static const NeverDestroyed<std::vector<std::string>> names([] {
        std::vector<std::string> out;
        for (const auto& f : fields()) out.emplace_back(f.name);
        return out;
    }());
    return *names;
}

// Stores one value if its JSON kind fits the member, with no conversion from text: "5" is no
// number and 1 is no flag. Each branch checks before it assigns, so a refused value leaves the old
// one in place. Ranges are not looked at here; from_json() does that once all values are in.
void BackupConfig::set_from_json(const std::string& name, const nlohmann::json& v) {
    const Field* f = find_field(name);
    if (!f) unknown_setting(name);
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(this->*member)>;
            if constexpr (std::is_same_v<T, bool>) {
                if (!v.is_boolean()) bad_value(name, "true or false", json_kind(v));
                this->*member = v.get<bool>();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // The parser keeps a whole number past 64 bits as a fraction.
                if ((v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) ||
                    (v.is_number_float() && v.get<double>() == std::trunc(v.get<double>()) &&
                     std::fabs(v.get<double>()) >= kInt64Bound))
                    throw NumberDoesNotFit(name, "a whole number");
                // 5.0 ends here: the parser holds it as a fraction, and although its value is
                // whole it is refused as "a number". 9223372036854775808, one more than the
                // largest std::int64_t, was caught above as not fitting.
                if (!v.is_number_integer()) bad_value(name, "a whole number", json_kind(v));
                this->*member = v.get<std::int64_t>();
            } else if constexpr (std::is_same_v<T, double>) {
                // Whole numbers are accepted as well, so 30 is stored as 30.0.
                if (!v.is_number()) bad_value(name, "a number", json_kind(v));
                this->*member = v.get<double>();
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (!v.is_string()) bad_value(name, "a text", json_kind(v));
                this->*member = v.get<std::string>();
            } else if constexpr (std::is_same_v<T, Secret>) {
                // Null clears a secret to the empty one, while a plain text setting refuses null.
                if (v.is_null()) {
                    this->*member = Secret();
                } else {
                    if (!v.is_string()) bad_value(name, "a text", json_kind(v));
                    this->*member = Secret(v.get<std::string>());
                }
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                this->*member = json_text_list(name, v);
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                // Null makes the setting unset, which get_setting() tells apart from an empty
                // text.
                if (v.is_null()) {
                    this->*member = std::nullopt;
                } else {
                    if (!v.is_string()) bad_value(name, "a text or null", json_kind(v));
                    this->*member = v.get<std::string>();
                }
            } else {
                // Stops the build when a new type is added to Member without a branch of its own,
                // which would otherwise land in this one.
                static_assert(std::is_same_v<T, std::optional<std::vector<std::string>>>);
                if (v.is_null())
                    this->*member = std::nullopt;
                else
                    this->*member = json_text_list(name, v);
            }
        },
        f->member);
}

BackupConfig BackupConfig::from_json(const nlohmann::json& settings) {
    if (!settings.is_object())
        throw ConfigurationError(fmt::format("Settings must be an object of name and value pairs, got {}",
                                             json_kind(settings)));
    // Starts from the defaults, so a setting the object does not name keeps its default. Ranges
    // are checked after the loop, on the finished set of values.
    BackupConfig c;
    for (const auto& [key, value] : settings.items()) c.set_from_json(key, value);
    check_ranges(c);
    return c;
}

// Reads the text twice: first with FirstJsonFault, to give syntax errors and oversized numbers a
// line and column, then into a JSON value for from_json(). Errors that leave here name the file.
BackupConfig BackupConfig::from_json_file(const std::filesystem::path& path) {
    // Binary mode keeps the text byte for byte as in the file, so that the offsets found below
    // match it on any platform.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigurationError(fmt::format("Cannot read settings file {}", path.string()));
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    // Only positions: the parser's own text may quote a secret from the file.
    FirstJsonFault fault;
    if (!nlohmann::json::sax_parse(text, &fault) && fault.position) {
        // The parser counts the characters it read, the one it stopped at included.
        std::size_t stop = std::min<std::size_t>(*fault.position == 0 ? 0 : *fault.position - 1, text.size());
        if (!fault.overflow) {
            const auto [line, column] = line_and_column(text, stop);
            throw ConfigurationError(fmt::format("Settings file {} is not valid JSON: the error is at line {}, column {}",
                                                 path.string(), line, column));
        }
        // It stopped at the number's last character: show where the number starts.
        while (stop > 0 && std::string_view("0123456789+-.eE").find(text[stop - 1]) != std::string_view::npos) --stop;
        const auto [line, column] = line_and_column(text, stop);
        if (fault.setting.empty())
            throw ConfigurationError(fmt::format("Settings file {}: the number at line {}, column {} does not fit a number",
                                                 path.string(), line, column));
        // The key may be unknown, as this pass does not check names; f is then null and the
        // message speaks of "a number".
        const Field* f = find_field(fault.setting);
        const bool whole = f && std::holds_alternative<std::int64_t C::*>(f->member);
        throw ConfigurationError(fmt::format("{}: Invalid value for setting \"{}\" at line {}, column {}: the number does not fit {}",
                                             path.string(), fault.setting, line, column,
                                             whole ? "a whole number" : "a number"));
    }
    const nlohmann::json settings = nlohmann::json::parse(text);
    try {
        BackupConfig c = from_json(settings);
        // Set after from_json(), so it holds true even if the file itself gives
        // from_parameters_file another value.
        c.from_parameters_file = true;
        return c;
    } catch (const NumberDoesNotFit& e) {
        // The parsed JSON keeps no positions, so the number is looked up again in the text by its
        // setting's name. This handler must stay above the general one, as handlers are tried in
        // order.
        const auto [line, column] = line_and_column(text, member_value_offset(text, e.name()).value_or(0));
        throw ConfigurationError(fmt::format("{}: Invalid value for setting \"{}\" at line {}, column {}: the number does not fit {}",
                                             path.string(), e.name(), line, column, e.kind()));
    } catch (const ConfigurationError& e) {
        throw ConfigurationError(fmt::format("{}: {}", path.string(), e.message()));
    }
}

bool BackupConfig::usable_filename_prefix(std::string_view prefix) {
    // The length 3 is needed: without it the view would end at the NUL and not search for it. An
    // empty prefix is usable, and so is one that merely starts with a dot, such as ".old".
    return prefix.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos && prefix != "." && prefix != "..";
}

std::string BackupConfig::apply_override(std::string_view assignment) {
    // Splits at the first "=", so a value may hold more of them: "s3_secret_key=ab=c" sets "ab=c".
    const auto eq = assignment.find('=');
    if (eq == std::string_view::npos)
        throw ConfigurationError("An override must read name=value");
    const std::string name = ascii::trim(assignment.substr(0, eq));
    // Not trimmed here: text and secret settings keep their spaces, while the number, flag and
    // list readers trim for themselves.
    const std::string text(assignment.substr(eq + 1));
    const Field* f = find_field(name);
    if (!f) unknown_setting(name);
    // All work is done on a copy that replaces *this at the end, so a value that does not parse or
    // is out of range leaves the current settings untouched.
    BackupConfig next = *this;
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(next.*member)>;
            if constexpr (std::is_same_v<T, bool>)
                next.*member = override_bool(name, text);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                next.*member = override_int(name, text);
            else if constexpr (std::is_same_v<T, double>)
                next.*member = override_number(name, text);
            else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>)
                next.*member = text;
            else if constexpr (std::is_same_v<T, Secret>)
                next.*member = Secret(text);
            else
                next.*member = override_list(name, text);
        },
        f->member);
    // Tests the whole copy and not just the changed member, so an override can also be refused for
    // another number that is out of range.
    check_ranges(next);
    *this = std::move(next);
    // Gives back the trimmed name without the value, so it can be shown or logged even when the
    // setting is a secret.
    return name;
}

// Gives nullopt both for an unknown name and for an optional setting that is unset; a caller that
// must tell them apart has to check the name itself.
std::optional<SettingValue> BackupConfig::get_setting(std::string_view name) const {
    const Field* f = find_field(name);
    if (!f) return std::nullopt;
    return std::visit(
        [&](auto member) -> std::optional<SettingValue> {
            // The method is const, so `v` is a reference to const; both must be stripped from its
            // type before it can match the types compared below.
            const auto& v = this->*member;
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                          std::is_same_v<T, std::optional<std::vector<std::string>>>) {
                if (!v) return std::nullopt;
                return SettingValue(*v);
            } else {
                // A Secret is passed on as a Secret and not as text, which is what lets
                // setting_value_text() recognize and mask it.
                return SettingValue(v);
            }
        },
        f->member);
}

// The last branch is the one for secrets: a set one prints as "<redacted>" and an empty one as
// empty text, so the output still shows whether a value is there.
std::string setting_value_text(const SettingValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return std::string(pyfmt::kNone);
            else if constexpr (std::is_same_v<T, bool>)
                return pyfmt::py_bool(v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return std::to_string(v);
            else if constexpr (std::is_same_v<T, double>)
                return number_text(v);
            else if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, std::vector<std::string>>)
                return pyfmt::py_list(v);
            else
                return v.empty() ? std::string() : std::string("<redacted>");
        },
        value);
}

// "(not set)" stands for an unknown name too, since get_setting() answers both cases alike. A
// setting holding empty text prints as empty text instead.
std::string BackupConfig::setting_text(std::string_view name) const {
    const auto v = get_setting(name);
    return v ? setting_value_text(*v) : std::string("(not set)");
}

}  // namespace vellumir
