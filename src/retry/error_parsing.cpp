// Reading the features and layers that a failed replica job names. Portal texts can be long and
// hostile, so every pattern runs on RE2 (linear time, no recursion), never on std::regex.

#include "retry/retry.hpp"

#include "companions/net/session.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <stdexcept>
#include <string_view>

namespace vellumir::retry {

namespace {

using nlohmann::json;

struct Patterns {
    // Pairs of numbers naming a broken feature, each with the group that holds the layer id.
    struct Pair {
        RE2 re;
        bool layer_first;
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    // Any of the pairs, in one pass: a text none of them matches is not searched six times.
    std::unique_ptr<RE2> any_pair;
    RE2 details_block{R"re("details"\s*:\s*\[([^\]]+)\])re"};
    RE2 quoted{R"re("([^"]+)")re"};
    RE2 boundary{R"re((?i)Exporting\s+(data|attachments)\s+for\s+(?:layer|table)\s+(\d+))re"};
    RE2 failed_word{R"re((?i)\bfailed\b)re"};
    RE2 names_feature{R"re((?i)featureId\s*=\s*\d+|feature\s+\d+|objectId[:\s]+\d+|OID[:\s=]+\d+)re"};

    Patterns() {
        const std::pair<const char*, bool> defs[] = {
            {R"re((?is)Exporting data for layer\s+(\d+).*?featureId\s*=\s*(\d+))re", true},
            {R"re((?is)layer\s+(\d+).*?feature\s+(\d+))re", true},
            {R"re((?is)Layer:\s*(\d+).*?Feature:\s*(\d+))re", true},
            {R"re((?is)layerId[:\s]+(\d+).*?objectId[:\s]+(\d+))re", true},
            {R"re((?is)layer\s+(\d+).*?OID[:\s=]+(\d+))re", true},
            {R"re((?is)feature\s+(\d+).*?layer\s+(\d+))re", false},
        };
        std::string any = "(?is)";
        for (const auto& [text, layer_first] : defs) {
            if (!std::string_view(text).starts_with("(?is)")) throw std::logic_error("pattern without (?is)");
            pairs.push_back(std::unique_ptr<Pair>(new Pair{RE2(text), layer_first}));
            any += std::string(any.size() > 5 ? "|" : "") + "(?:" + std::string(text).substr(5) + ")";
        }
        any_pair = std::make_unique<RE2>(any);
        for (const auto& p : pairs)
            if (!p->re.ok()) throw std::logic_error("bad pattern: " + p->re.pattern());
        if (!any_pair->ok()) throw std::logic_error("bad pattern: " + any_pair->pattern());
    }
};

// Built once, never destroyed: abandoned workers may still parse while the process exits.
const Patterns& patterns() {
    static NeverDestroyed<Patterns> holder;
    return *holder;
}

// A digit run as a 64-bit integer; none when it does not fit.
std::optional<std::int64_t> to_int(re2::StringPiece digits) {
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::string text_form(const json& value) { return value.is_string() ? value.get<std::string>() : json_dumps(value); }

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// The texts the patterns search: each text element (followed by the strings of its embedded
// "details" lists) and each table's text form. Texts are viewed where they lie, never copied:
// a long text copied once per step costs more than the search itself. Text forms made here
// live in `made`.
std::vector<std::string_view> flatten(const json& elements, std::deque<std::string>& made) {
    const auto& p = patterns();
    std::vector<std::string_view> texts;
    for (const auto& element : elements) {
        if (element.is_object()) {
            texts.push_back(made.emplace_back(json_dumps(element)));
            continue;
        }
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        texts.push_back(text);
        if (text.find("\"details\"") == std::string::npos) continue;
        re2::StringPiece rest(text);
        re2::StringPiece block;
        while (RE2::FindAndConsume(&rest, p.details_block, &block)) {
            re2::StringPiece inner = block;
            re2::StringPiece quoted;
            while (RE2::FindAndConsume(&inner, p.quoted, &quoted)) texts.emplace_back(quoted.data(), quoted.size());
        }
    }
    return texts;
}

}  // namespace

bool add_bad_feature(BadFeatures& table, std::int64_t layer_id, std::int64_t feature_id) {
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == layer_id; });
    if (it == table.end()) {
        table.push_back({layer_id, {feature_id}});
        return true;
    }
    return it->second.insert(feature_id).second;
}

std::size_t bad_feature_total(const BadFeatures& table) {
    std::size_t total = 0;
    for (const auto& [layer, ids] : table) total += ids.size();
    return total;
}

std::string bad_features_text(const BadFeatures& table) {
    std::string out = "{";
    bool first_layer = true;
    for (const auto& [layer, ids] : table) {
        if (!first_layer) out += ", ";
        first_layer = false;
        out += std::to_string(layer) + ": {";
        bool first_id = true;
        for (auto id : ids) {
            if (!first_id) out += ", ";
            first_id = false;
            out += std::to_string(id);
        }
        out += "}";
    }
    return out + "}";
}

BadFeatures _parse_error_for_bad_features(const json& error_details) {
    BadFeatures result;
    // A single detail is searched as a list of itself.
    json single = json::array();
    if (!error_details.is_array() && !error_details.is_null()) {
        std::string text = text_form(error_details);
        if (!text.empty()) single.push_back(std::move(text));
    }
    const json& elements = error_details.is_array() ? error_details : single;
    const auto& p = patterns();
    std::deque<std::string> made;
    for (const auto text : flatten(elements, made)) {
        if (!RE2::PartialMatch(piece(text), *p.any_pair)) continue;
        for (const auto& pair : p.pairs) {
            re2::StringPiece rest = piece(text);
            re2::StringPiece first, second;
            while (RE2::FindAndConsume(&rest, pair->re, &first, &second)) {
                const auto a = to_int(first);
                const auto b = to_int(second);
                if (!a || !b) continue;  // a digit run too long for 64 bits
                if (pair->layer_first)
                    add_bad_feature(result, *a, *b);
                else
                    add_bad_feature(result, *b, *a);
            }
        }
    }
    return result;
}

std::set<std::int64_t> _parse_error_for_failed_layer(const json& error_details) {
    std::set<std::int64_t> result;
    if (error_details.is_null() || error_details.empty()) return result;
    auto join = [](const json& list) {
        std::string out;
        for (const auto& element : list) {
            if (!out.empty()) out += " ";
            if (element.is_string())
                out += element.get_ref<const std::string&>();
            else
                out += json_dumps(element);
        }
        return out;
    };
    // One text, or the texts joined; a lone text is read where it lies rather than copied.
    std::string joined;
    std::string_view text;
    if (error_details.is_object()) {
        const json message = error_details.value("message", json(""));
        const json details = error_details.value("details", json(""));
        joined = text_form(message) + " " + (details.is_array() ? join(details) : text_form(details));
        text = joined;
    } else if (error_details.is_string()) {
        text = error_details.get_ref<const std::string&>();
    } else if (error_details.is_array() && error_details.size() == 1 && error_details[0].is_string()) {
        text = error_details[0].get_ref<const std::string&>();
    } else if (error_details.is_array()) {
        joined = join(error_details);
        text = joined;
    } else {
        throw std::invalid_argument("replica error details must be a table, a text or a list");
    }

    const auto& p = patterns();
    struct Boundary {
        std::size_t start;
        bool data;
        re2::StringPiece number;
    };
    std::vector<Boundary> boundaries;
    const re2::StringPiece whole = piece(text);
    std::size_t pos = 0;
    re2::StringPiece groups[3];
    while (pos <= whole.size() && p.boundary.Match(whole, pos, whole.size(), RE2::UNANCHORED, groups, 3)) {
        const auto start = static_cast<std::size_t>(groups[0].data() - whole.data());
        std::string kind(groups[1].data(), groups[1].size());
        std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
        boundaries.push_back({start, kind == "data", groups[2]});
        pos = start + std::max<std::size_t>(groups[0].size(), 1);
    }
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        const auto& b = boundaries[i];
        if (!b.data) continue;  // an attachments clause: the features themselves are intact
        const std::size_t end = i + 1 < boundaries.size() ? boundaries[i + 1].start : whole.size();
        const re2::StringPiece clause = whole.substr(b.start, end - b.start);
        if (!RE2::PartialMatch(clause, p.failed_word)) continue;
        if (RE2::PartialMatch(clause, p.names_feature)) continue;  // feature exclusion can mend it
        if (const auto layer = to_int(b.number)) result.insert(*layer);
    }
    return result;
}

}  // namespace vellumir::retry
