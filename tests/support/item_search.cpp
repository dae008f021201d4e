/*
 * Runs portal item searches over a fake organization and produces generated records and listings
 * for tests. tokenize turns a query into tokens, and Evaluator walks them once per item, asking
 * term_matches about each term. search_answer checks the request, collects hits from a generated
 * source or from the organization's items, cuts out one page and then applies the scripted paging
 * faults. SearchFakes shares its script with the route handler through a mutex-guarded Data
 * object, and each request works on its own copy. serve_org_listings instead takes one snapshot of
 * users, groups and category schema when it is called.
 */
#include "support/item_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace vellumir::testing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 0x7f can have as plain char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Words as the index splits text: letters and digits (and any non-ASCII byte), lower-cased.
std::vector<std::string> index_words(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    for (unsigned char c : text) {
        // Bytes from 0x80 up count as word characters so that a UTF-8 letter does not split a
        // word. A hyphen does split: "source-12" becomes "source" and "12".
        if (std::isalnum(c) || c >= 0x80) {
            cur += static_cast<char>(std::tolower(c));
        } else if (!cur.empty()) {
            words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // starts.
            cur.clear();
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

// The phrase's words found one after another inside the text's words.
bool phrase_in(const std::string& text, const std::string& phrase, bool prefix) {
    const auto hay = index_words(text);
    const auto needle = index_words(phrase);
    // Without this a phrase of punctuation alone would have nothing to compare and would match any
    // text.
    if (needle.empty()) return false;
    // Written as a sum because hay.size() - needle.size() would wrap around when the text has
    // fewer words than the phrase.
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        bool all = true;
        for (std::size_t k = 0; k < needle.size() && all; ++k) {
            const bool last = k + 1 == needle.size();
            // Only the last word may be cut short: with prefix set, "water qual" finds "Water
            // Quality", but "wat quality" does not.
            all = (prefix && last) ? hay[i + k].rfind(needle[k], 0) == 0 : hay[i + k] == needle[k];
        }
        if (all) return true;
    }
    return false;
}

struct Term {
    std::string field;  // lower-cased; empty for a bare word
    std::string value;  // unescaped, lower-cased
    bool prefix = false;
    bool negated = false;
};

// The term carries data only when kind is Word; for brackets and operators it stays default.
struct Token {
    enum Kind { Word, Open, Close, And, Or, Not } kind = Word;
    Term term;
};

// Splits a query into brackets, operators and terms, without checking the grammar; Evaluator
// rejects a bad order of tokens. For example, owner:jo* OR "a b" gives a Word with field owner,
// value jo and prefix set, then Or, then a Word with the value a b and no field.
std::vector<Token> tokenize(const std::string& q) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < q.size()) {
        const char c = q[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '(' || c == ')') {
            tokens.push_back({c == '(' ? Token::Open : Token::Close, {}});
            ++i;
            continue;
        }
        Term t;
        std::string text;
        bool seen_colon = false, quoted_any = false;
        // Only the first character of a term is tested, so the hyphen in web-map stays part of the
        // word.
        if ((c == '!' || c == '-') && i + 1 < q.size() && !std::isspace(static_cast<unsigned char>(q[i + 1]))) {
            t.negated = true;
            ++i;
        }
        // Blanks and brackets end a term only outside quotes, because the inner loop consumes
        // quoted text whole.
        while (i < q.size() && !std::isspace(static_cast<unsigned char>(q[i])) && q[i] != '(' && q[i] != ')') {
            // Double quotes anywhere; single quotes only around a whole word or field value
            // (tags:'a b'), so that an apostrophe inside a word stays a character.
            if (q[i] == '"' || (q[i] == '\'' && text.empty())) {
                const char quote = q[i];
                quoted_any = true;
                ++i;
                // An unclosed quote takes the rest of the query. The index then ends one past the
                // size, which the loop conditions tolerate.
                while (i < q.size() && q[i] != quote) {
                    if (q[i] == '\\' && i + 1 < q.size()) ++i;
                    text += q[i++];
                }
                ++i;  // the closing quote
                continue;
            }
            // Only the first unquoted colon separates field from value: title:a:b searches title
            // for "a:b". Clearing the text also lets a single quote open right after the colon.
            if (q[i] == ':' && !seen_colon) {
                seen_colon = true;
                t.field = lower(text);
                text.clear();
                ++i;
                continue;
            }
            text += q[i++];
        }
        // Operators count only in capitals and as bare words, so "and", a quoted "AND" and
        // title:AND are all ordinary terms.
        if (!quoted_any && !t.negated && !seen_colon && (text == "AND" || text == "OR" || text == "NOT")) {
            tokens.push_back({text == "AND" ? Token::And : text == "OR" ? Token::Or : Token::Not, {}});
            continue;
        }
        // A lone * keeps its star, since term_matches and query_matches treat that value as
        // matching everything. A quote anywhere in the term makes the star literal.
        if (!quoted_any && text.size() > 1 && text.back() == '*') {
            t.prefix = true;
            text.pop_back();
        }
        t.value = lower(text);
        tokens.push_back({Token::Word, std::move(t)});
    }
    return tokens;
}

// Only the list side is lower-cased here, so value must already be in lower case, as term values
// are.
bool any_equal(const std::vector<std::string>& list, const std::string& value) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return lower(s) == value; });
}

// Expects the term as tokenize leaves it, with field and value in lower case. A field not handled
// here leaves hit false, so the plain term matches no item and its negated form matches every
// item.
bool term_matches(const FakeOrg& org, const FakeItem& item, const Term& t) {
    const std::string& v = t.value;
    auto equal_or_prefix = [&](const std::string& have) {
        const auto h = lower(have);
        return t.prefix ? h.rfind(v, 0) == 0 : h == v;
    };
    bool hit = false;
    if (v == "*") {
        hit = true;
    } else if (t.field.empty()) {
        // A bare word may sit anywhere inside the title but must equal a whole tag, whereas tags:
        // matches words inside a tag.
        hit = lower(item.title).find(v) != std::string::npos || any_equal(item.tags, v);
    } else if (t.field == "owner") {
        hit = equal_or_prefix(item.owner);
    } else if (t.field == "id") {
        hit = equal_or_prefix(item.id);
    } else if (t.field == "type") {
        hit = equal_or_prefix(item.type);
    } else if (t.field == "access") {
        hit = equal_or_prefix(item.access);
    } else if (t.field == "orgid") {
        hit = equal_or_prefix(org.self.value("id", ""));
    } else if (t.field == "title") {
        hit = lower(item.title).find(v) != std::string::npos;
    } else if (t.field == "tags" || t.field == "tag") {
        hit = std::any_of(item.tags.begin(), item.tags.end(), [&](const std::string& tag) { return phrase_in(tag, v, t.prefix); });
    } else if (t.field == "typekeywords") {
        hit = any_equal(item.typeKeywords, v);
    } else if (t.field == "group") {
        hit = any_equal(item.groups, v);
    } else if (t.field == "categories") {
        // A plain string prefix is enough here, whereas item_in_categories accepts a longer path
        // only at a slash.
        hit = std::any_of(item.categories.begin(), item.categories.end(),
                          [&](const std::string& c) { return lower(c).rfind(v, 0) == 0; });
    }
    // Comparing with negated flips the result for a ! or - term and leaves it alone otherwise.
    return hit != t.negated;
}

// Recursive descent over the tokens: OR binds loosest, then AND (or juxtaposition), then NOT.
class Evaluator {
public:
    // The tokens are held by reference and must outlive the evaluator. The position is never
    // rewound, so each object is good for one run.
    Evaluator(std::function<bool(const Term&)> term, const std::vector<Token>& tokens)
        : term_(std::move(term)), tokens_(tokens) {}

    bool run() {
        // No tokens means no condition, so an empty query matches every item and leaves the choice
        // to the categories filter.
        if (tokens_.empty()) return true;
        const bool r = expr();
        // Tokens left over after a complete expression mean a closing bracket without its opening
        // one.
        if (pos_ != tokens_.size()) throw std::invalid_argument("unbalanced brackets");
        return r;
    }

private:
    bool at(Token::Kind k) const { return pos_ < tokens_.size() && tokens_[pos_].kind == k; }
    bool expr() {
        bool r = conj();
        while (at(Token::Or)) {
            ++pos_;
            // The right side is parsed into its own variable first. Written as r || conj(), a true
            // left side would skip the call and leave its tokens unread.
            const bool rhs = conj();
            r = r || rhs;
        }
        return r;
    }
    bool conj() {
        bool r = unary();
        for (;;) {
            if (at(Token::And)) {
                // Without an AND the loop simply goes on to the next operand, so "a b" means "a
                // AND b", and "a OR b c" groups as a OR (b AND c).
                ++pos_;
            } else if (pos_ >= tokens_.size() || at(Token::Or) || at(Token::Close)) {
                return r;
            }
            // Evaluated before combining for the same reason as in expr. Since both sides always
            // run, whether a query throws depends on its tokens alone and not on the item.
            const bool rhs = unary();
            r = r && rhs;
        }
    }
    bool unary() {
        if (pos_ >= tokens_.size()) throw std::invalid_argument("a query that ends in an operator");
        const Token& t = tokens_[pos_++];
        switch (t.kind) {
            // NOT takes just the next operand: "NOT a b" is (NOT a) AND b.
            case Token::Not: return !unary();
            case Token::Open: {
                const bool r = expr();
                if (!at(Token::Close)) throw std::invalid_argument("unbalanced brackets");
                ++pos_;
                return r;
            }
            case Token::Word: return term_(t.term);
            // Reached for AND, OR or a closing bracket where an operand should start, as in "OR a"
            // or "()".
            default: throw std::invalid_argument("unexpected operator");
        }
    }

    std::function<bool(const Term&)> term_;
    const std::vector<Token>& tokens_;
    std::size_t pos_ = 0;
};

// The closure refers to org and item, and the evaluator to tokens, so all three must stay alive
// until run() returns.
Evaluator item_evaluator(const FakeOrg& org, const FakeItem& item, const std::vector<Token>& tokens) {
    return Evaluator([&org, &item](const Term& t) { return term_matches(org, item, t); }, tokens);
}

// Gives lower-cased paths without surrounding blanks or empty pieces: "/A, /B/C," becomes "/a" and
// "/b/c". A trailing comma is fine because substr accepts a start equal to the length.
std::vector<std::string> category_paths(const std::string& param) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = param.find(',', start);
        auto p = lower(trim(param.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (!p.empty()) out.push_back(std::move(p));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

void item_id_keys(const FakeItem& item, std::vector<std::string>& keys) { keys.push_back(item.id); }

// The first matching entry wins and entries are not merged. The text is compared case-sensitively
// with the raw query, and the result points into index, so it lasts only as long as that object's
// list is unchanged.
const SearchQuirks* quirks_for(const SearchIndex* index, const std::string& q) {
    if (!index) return nullptr;
    for (const auto& k : index->quirks)
        if (k.query_contains.empty() || q.find(k.query_contains) != std::string::npos) return &k;
    return nullptr;
}

}  // namespace

bool item_query_matches(const FakeOrg& org, const FakeItem& item, const std::string& q) {
    // The temporary token list lives until the end of this full expression, which is long enough
    // for run(). A malformed query throws std::invalid_argument to the caller.
    return item_evaluator(org, item, tokenize(q)).run();
}

bool query_matches(const std::string& q, const TermMatcher& term) {
    const auto tokens = tokenize(q);
    return Evaluator([&](const Term& t) { return (t.value == "*" || term(t.field, t.value, t.prefix)) != t.negated; },
                     tokens)
        .run();
}

bool phrase_matches(const std::string& text, const std::string& phrase, bool prefix) {
    return phrase_in(text, phrase, prefix);
}

bool item_in_categories(const FakeItem& item, const std::string& categories_param) {
    const auto paths = category_paths(categories_param);
    return std::any_of(item.categories.begin(), item.categories.end(), [&](const std::string& c) {
        const auto have = lower(c);
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
            // The slash test keeps the match on whole path segments: "/categories/water" covers
            // "/categories/water/mains" but not "/categories/waterways".
            return have == p || (have.size() > p.size() && have.rfind(p, 0) == 0 && have[p.size()] == '/');
        });
    });
}

FakeResponse search_answer(const FakeOrg& org, const FakeUser* viewer, const FakeRequest& req, const std::string& base,
                           const SearchIndex* index) {
    const auto q = req.param_or("q", "");
    const auto categories = req.param_or("categories", "");
    if (q.empty() && categories.empty())
        return FakeResponse::error(400, "Unable to perform query. 'q' parameter is required.");
    long long start = 1, num = 10;
    try {
        // Out-of-range numbers are pulled into range, so start=-3 becomes 1 and num=500 becomes
        // 100. Text that stoll cannot convert throws and is answered with the error below.
        start = std::max(1LL, std::stoll(req.param_or("start", "1")));
        num = std::clamp(std::stoll(req.param_or("num", "10")), 0LL, 100LL);
    } catch (const std::exception&) {
        return FakeResponse::error(400, "Unable to perform query. Invalid paging parameters.");
    }

    ordered_json results = ordered_json::array();
    long long total = 0;
    std::optional<RecordSource> generated;
    if (index && index->hits) generated = index->hits(q, categories);
    if (generated) {
        total = generated->count;
        // start counts from 1 and k from 0, so start=11 with num=10 makes records 10 to 19. Only
        // the requested page is built, which keeps a very large generated count cheap.
        for (long long k = start - 1; k < total && k < start - 1 + num; ++k) results.push_back(generated->make(k));
    } else {
        std::vector<Token> tokens;
        try {
            tokens = tokenize(q);
            // Syntax errors show up only during evaluation, so one trial run on the first item
            // turns them into a 400 answer before the scan. One item is enough because errors do
            // not depend on the item.
            if (!tokens.empty() && !org.items.empty()) item_evaluator(org, org.items.front(), tokens).run();
        } catch (const std::invalid_argument& e) {
            return FakeResponse::error(400, std::string("Unable to perform query. ") + e.what());
        }
        // A run pages through a search: its hits are worked out once while the organization stays.
        const std::string memo = std::string("search\0", 7) + (viewer ? "=" + viewer->username : std::string("-")) + '\0' +
                                 q + '\0' + categories;
        // The memo key holds viewer, query and categories because each can change the hits. A
        // search without a viewer uses "-" and one with a viewer "=" plus the name, so a user
        // called "-" cannot share its entry.
        std::vector<const FakeItem*> hits;
        if (const auto* known = org.remembered(memo)) {
            for (const auto k : *known) hits.push_back(&org.items[k]);
        } else {
            std::vector<std::size_t> found;
            for (std::size_t k = 0; k < org.items.size(); ++k) {
                const auto& i = org.items[k];
                if (org.can_view(viewer, i) && item_evaluator(org, i, tokens).run() &&
                    (categories.empty() || item_in_categories(i, categories))) {
                    hits.push_back(&i);
                    found.push_back(k);
                }
            }
            // Only positions of real matches are remembered. Stale hits are added afterwards on
            // every request, so a change to the script also shows in a search already remembered.
            org.remember(memo, std::move(found));
        }
        // Stale hits skip the query and the viewer check, but they count towards total. The
        // requested path must equal the scripted one apart from letter case; a parent path does
        // not bring them in. The find keeps an item that already matched from appearing twice.
        if (index && !categories.empty())
            for (const auto& path : category_paths(categories))
                if (auto it = index->stale_hits.find(path); it != index->stale_hits.end())
                    for (const auto& id : it->second)
                        for (const auto* i : org.items_by(item_id_keys, id))
                            if (std::find(hits.begin(), hits.end(), i) == hits.end()) hits.push_back(i);
        total = static_cast<long long>(hits.size());
        for (long long k = start - 1; k < total && k < start - 1 + num; ++k) {
            const FakeItem& item = *hits[static_cast<std::size_t>(k)];
            json record = item_json(org, item, base);
            // Only the returned record loses its categories; the filter above still used the
            // item's real ones.
            if (index && index->blank_categories.count(item.id)) record["categories"] = json::array();
            results.push_back(ordered_json(record));
        }
    }
    // With 25 hits and num=10, start=11 gives 21, while start=21 gives -1 because 31 lies past the
    // total.
    long long next = start + num <= total ? start + num : -1;
    if (const auto* quirks = quirks_for(index, q)) {
        // These faults apply to generated hits too. Later checks override earlier ones: a start
        // listed as both empty and zero gives an empty page with nextStart 0, and a repeat
        // replaces either value.
        if (quirks->empty_page_at.count(start)) {
            results = ordered_json::array();
            next = start + num;
        }
        if (quirks->zero_next_start_at.count(start)) next = 0;
        if (quirks->repeat_start_at.count(start)) next = start;
    }
    ordered_json body = ordered_json::object();
    body["query"] = q;
    body["total"] = total;
    body["start"] = start;
    body["num"] = num;
    body["nextStart"] = next;
    body["results"] = std::move(results);
    FakeResponse r;
    r.body = body.dump();
    return r;
}

// ---- SearchFakes -------------------------------------------------------------------------------

SearchFakes::SearchFakes(FakePortal& portal) : portal_(portal) {
    // The handler shares ownership of the data, so the script stays valid even if the SearchFakes
    // object is destroyed before the portal.
    portal_.add_route("GET", "/sharing/rest/search", [data = data_, p = &portal_](const FakeRequest& req) {
        SearchIndex index;
        std::function<void(const FakeRequest&)> hook;
        {
            // Index and hook are copied so that the lock is released before the hook runs. The
            // hook may then call the setters here without deadlocking, and what it changes takes
            // effect from the next search.
            std::lock_guard lock(data->mutex);
            index = data->index;
            hook = data->hook;
        }
        if (hook) hook(req);
        const auto host = req.host.empty() ? "127.0.0.1:" + std::to_string(p->port()) : req.host;
        const std::string base = std::string(p->https() ? "https://" : "http://") + host + "/portal";
        return p->with_org([&](const FakeOrg& org) {
            const FakeUser* viewer = req.user.empty() ? nullptr : org.find_user(req.user);
            return search_answer(org, viewer, req, base, &index);
        });
    });
}

void SearchFakes::add_quirks(SearchQuirks quirks) {
    // Quirks are tried in the order they were added, so a narrow one has to be added before one
    // that fits every query.
    std::lock_guard lock(data_->mutex);
    data_->index.quirks.push_back(std::move(quirks));
}

void SearchFakes::add_stale_hit(const std::string& category_path, const std::string& item_id) {
    std::lock_guard lock(data_->mutex);
    // Lower-cased because search_answer looks up the paths that category_paths has already put in
    // lower case.
    data_->index.stale_hits[lower(category_path)].push_back(item_id);
}

void SearchFakes::blank_categories(const std::string& item_id) {
    std::lock_guard lock(data_->mutex);
    data_->index.blank_categories.insert(item_id);
}

void SearchFakes::set_hits(std::function<std::optional<RecordSource>(const std::string&, const std::string&)> hits) {
    // When the function returns no source, the search falls back to the organization's items.
    // Stale hits and blanked categories affect only that fallback.
    std::lock_guard lock(data_->mutex);
    data_->index.hits = std::move(hits);
}

void SearchFakes::on_request(std::function<void(const FakeRequest&)> hook) {
    std::lock_guard lock(data_->mutex);
    data_->hook = std::move(hook);
}

// Every field follows from the arguments alone, so asking for the same index again gives the same
// record on any page. The index must not be negative, because it selects an entry of kTypes.
ordered_json SearchFakes::item_record(std::int64_t i, const std::string& owner, const std::string& org_id) {
    static const char* const kTypes[] = {"Feature Service", "Web Map", "PDF", "Web Mapping Application", "CSV",
                                         "Dashboard", "Microsoft Excel", "Shapefile", "StoryMap", "Vector Tile Service"};
    const std::string type = kTypes[i % 10];
    const std::string id = fmt::format("{:032x}", 0x17e40000000LL + i);
    ordered_json r = ordered_json::object();
    r["id"] = id;
    r["owner"] = owner;
    r["orgId"] = org_id;
    r["created"] = 1600000000000 + i * 1000;
    r["isOrgItem"] = true;
    r["modified"] = 1700000000000 + i * 1000;
    r["guid"] = nullptr;
    r["name"] = type == "Feature Service" ? ordered_json(fmt::format("Layer_{}", i)) : ordered_json(nullptr);
    r["title"] = fmt::format("{} {} of {}", type, i, owner);
    r["type"] = type;
    // The remainders spread values evenly for selective queries: item 100 gets "source-3" here and
    // "batch 0" among its tags.
    r["typeKeywords"] = {"ArcGIS Server", "Data", "Service", "Hosted Service", fmt::format("source-{}", i % 97)};
    r["description"] = fmt::format("<p>Item {} kept by the records team; updated weekly from the field.</p>", i);
    r["tags"] = {"generated", fmt::format("batch {}", i % 50), i % 3 == 0 ? "Water Quality" : "Roads"};
    r["snippet"] = "A generated item for measuring discovery";
    r["thumbnail"] = fmt::format("thumbnail/ago_downloaded{}.png", i % 13);
    r["documentation"] = nullptr;
    // Pairs that start with a number stay nested arrays; nlohmann makes an object from such a list
    // only when each pair starts with a string.
    r["extent"] = {{-123.1, 45.2}, {-122.4, 45.9}};
    // The braces make a one-element array rather than a plain string, so the field is an array in
    // both cases.
    r["categories"] = i % 4 == 0 ? ordered_json{"/Categories/Utilities/Water"} : ordered_json::array();
    r["spatialReference"] = "102100";
    r["accessInformation"] = "City GIS";
    r["licenseInfo"] = "<p>Internal use only.</p>";
    r["culture"] = "en-us";
    r["properties"] = nullptr;
    r["advancedSettings"] = nullptr;
    r["url"] = type == "Feature Service"
                   ? ordered_json(fmt::format("https://services.example.com/{}/arcgis/rest/services/Layer_{}/FeatureServer", org_id, i))
                   : ordered_json(nullptr);
    r["proxyFilter"] = nullptr;
    r["access"] = i % 5 == 0 ? "public" : "org";
    r["size"] = 4096 + (i % 1000) * 117;
    r["subInfo"] = 0;
    r["appCategories"] = ordered_json::array();
    r["industries"] = ordered_json::array();
    r["languages"] = ordered_json::array();
    r["largeThumbnail"] = nullptr;
    r["banner"] = nullptr;
    r["screenshots"] = ordered_json::array();
    r["listed"] = false;
    // Even indexes fall into one of seven folders and odd ones have none.
    r["ownerFolder"] = i % 2 == 0 ? ordered_json(fmt::format("{:032x}", 0xf01d0000 + i % 7)) : ordered_json(nullptr);
    r["protected"] = i % 11 == 0;
    r["numComments"] = 0;
    r["numRatings"] = 0;
    r["avgRating"] = 0;
    r["numViews"] = 100 + i % 5000;
    r["itemControl"] = "admin";
    r["scoreCompleteness"] = 66;
    r["groupDesignations"] = nullptr;
    r["contentOrigin"] = "self";
    r["lastViewed"] = 1710000000000 + i;
    return r;
}

// ---- Listings from the organization ----------------------------------------------------------

void serve_org_listings(FakePortal& portal, OrgListingFakes& listings) {
    // Everything is collected once, at this call, so the organization must be filled in
    // beforehand; later changes to it do not reach these listings.
    std::vector<ordered_json> users, groups;
    json schema;
    portal.with_org([&](const FakeOrg& org) {
        const std::string org_id = org.self.value("id", "");
        for (const auto& u : org.users) {
            // The is_object check comes first because value() throws on JSON of another type.
            // Users without a "listed" entry are included.
            if (u.extra.is_object() && u.extra.value("listed", true) == false) continue;
            ordered_json r = ordered_json::object();
            r["username"] = u.username;
            // The same name gives the same id within one run, but std::hash promises nothing
            // across runs or standard libraries, so tests should not hard-code it.
            r["id"] = fmt::format("{:032x}", std::hash<std::string>{}(u.username));
            r["fullName"] = u.fullName;
            r["email"] = u.email;
            r["orgId"] = org_id;
            r["role"] = u.role;
            r["roleId"] = u.roleId.empty() ? u.role : u.roleId;
            r["privileges"] = u.privileges;
            r["provider"] = "arcgis";
            r["disabled"] = false;
            users.push_back(std::move(r));
        }
        for (const auto& g : org.groups) {
            ordered_json r = ordered_json::object();
            r["id"] = g.id;
            r["title"] = g.title;
            r["owner"] = g.owner;
            r["access"] = g.access;
            r["tags"] = ordered_json::array();
            groups.push_back(std::move(r));
        }
        schema = org.category_schema;
    });
    listings.set_users(RecordSource::of(std::move(users)));
    listings.set_groups(RecordSource::of(std::move(groups)));
    // The handler keeps its own copy of the schema, since the local one ends with this function.
    portal.add_route("GET", "/sharing/rest/portals/self/categorySchema",
                     [schema](const FakeRequest&) { return FakeResponse::json({{"categorySchema", schema}}); });
}

}  // namespace vellumir::testing
