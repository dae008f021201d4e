#include "companions/text/answer_json.hpp"

#include <functional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellumir {

namespace {

const std::string& nested_too_deep_text() {
    static const auto* text = new std::string("the answer is nested deeper than " + std::to_string(kMaxAnswerNesting) +
                                              " levels; it is refused unread");
    return *text;
}

// The members of an ordered object by key, while that object is being filled. Its container is
// a plain sequence whose own lookup searches every member, which made reading one object of n
// members cost n*n/2 key comparisons (minutes for a 2 MB answer). The index holds positions in
// the sequence, so the keys are neither copied nor invalidated when the sequence grows.
template <class Json>
class MemberIndex {
public:
    using Members = typename Json::object_t::Container;

    explicit MemberIndex(Members& members) : members_(members), positions_(0, Hash{&members}, Same{&members}) {}

    // The value of the member named `key`: a new one appended at the end, or, for a key read
    // before, the earlier one (which the caller then overwrites: the last repeated key wins, in
    // the place of the first).
    Json& slot(typename Json::string_t&& key) {
        members_.emplace_back(std::move(key), Json());
        const auto [at, fresh] = positions_.insert(members_.size() - 1);
        if (fresh) return members_.back().second;
        members_.pop_back();
        return members_[*at].second;
    }

private:
    struct Hash {
        const Members* members;
        std::size_t operator()(std::size_t i) const {
            return std::hash<typename Json::string_t>{}((*members)[i].first);
        }
    };
    struct Same {
        const Members* members;
        bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
    };

    Members& members_;
    std::unordered_set<std::size_t, Hash, Same> positions_;
};

// Whether the objects of `Json` keep their members in order (ordered_json's sequence of pairs).
template <class Json>
inline constexpr bool kOrderedObjects = requires { typename Json::object_t::Container; };

// Builds the tree as nlohmann's own DOM parser does, counting the containers open. Past the
// bound it refuses the answer (the parse stops there) or, on an item page, leaves the marker in
// the place of the container and skips that container's contents.
template <class Json>
class BoundedDom {
public:
    enum class Past { Refuse, Mark };

    BoundedDom(Json& root, Past past, bool allow_exceptions) : root_(root), past_(past), allow_exceptions_(allow_exceptions) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(typename Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(typename Json::number_float_t v, const typename Json::string_t&) { return value(Json(v)); }
    bool string(typename Json::string_t& v) { return value(Json(std::move(v))); }
    bool binary(typename Json::binary_t& v) { return value(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        if (!open(Json::value_t::object)) return false;
        if constexpr (kOrderedObjects<Json>) {
            if (skipping_ == 0) {
                auto& members = *open_.back()->template get_ptr<typename Json::object_t*>();
                indexes_.emplace_back(members);
            }
        }
        return true;
    }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() {
        if constexpr (kOrderedObjects<Json>) {
            if (skipping_ == 0) indexes_.pop_back();
        }
        return close();
    }
    bool end_array() { return close(); }

    bool key(typename Json::string_t& k) {
        if (skipping_ > 0) return true;
        if constexpr (kOrderedObjects<Json>)
            slot_ = &indexes_.back().slot(std::move(k));
        else
            slot_ = &(*open_.back())[k];
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        if (allow_exceptions_) throw ex;
        return false;
    }

private:
    bool open(typename Json::value_t type) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (open_.size() >= kMaxAnswerNesting) {
            if (past_ == Past::Refuse) {
                if (allow_exceptions_) throw AnswerNestedTooDeep();
                return false;
            }
            place(nesting_marker<Json>());
            skipping_ = 1;
            return true;
        }
        open_.push_back(place(Json(type)));
        return true;
    }

    bool close() {
        if (skipping_ > 0)
            --skipping_;
        else
            open_.pop_back();
        return true;
    }

    bool value(Json&& v) {
        if (skipping_ == 0) place(std::move(v));
        return true;
    }

    Json* place(Json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    Json& root_;
    Past past_;
    bool allow_exceptions_;
    std::vector<Json*> open_;  // the containers being filled, outermost first
    Json* slot_ = nullptr;     // the member named by the last key
    std::size_t skipping_ = 0; // containers open inside a marked one
    struct NoIndex {};  // the plain objects are maps, with a lookup of their own
    std::vector<std::conditional_t<kOrderedObjects<Json>, MemberIndex<Json>, NoIndex>> indexes_;  // per object open
};

template <class Json>
Json parse_bounded(std::string_view body, typename BoundedDom<Json>::Past past, bool allow_exceptions) {
    Json root;
    BoundedDom<Json> dom(root, past, allow_exceptions);
    if (!Json::sax_parse(body, &dom)) return Json(Json::value_t::discarded);
    return root;
}

}  // namespace

AnswerNestedTooDeep::AnswerNestedTooDeep()
    : nlohmann::json::parse_error(nlohmann::json::parse_error::create(101, 0, nested_too_deep_text(), nullptr)) {}

const char* AnswerNestedTooDeep::what() const noexcept { return nested_too_deep_text().c_str(); }

template <class Json>
Json parse_answer(std::string_view body) {
    return parse_bounded<Json>(body, BoundedDom<Json>::Past::Refuse, true);
}

template <class Json>
Json parse_answer_or_discarded(std::string_view body) {
    return parse_bounded<Json>(body, BoundedDom<Json>::Past::Refuse, false);
}

template <class Json>
Json parse_item_page(std::string_view body) {
    return parse_bounded<Json>(body, BoundedDom<Json>::Past::Mark, true);
}

template <class Json>
bool holds_nesting_marker(const Json& value) {
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        if (v->is_binary()) return true;
        if (v->is_structured())
            for (const auto& child : *v) pending.push_back(&child);
    }
    return false;
}

template nlohmann::json parse_answer<nlohmann::json>(std::string_view);
template nlohmann::ordered_json parse_answer<nlohmann::ordered_json>(std::string_view);
template nlohmann::json parse_answer_or_discarded<nlohmann::json>(std::string_view);
template nlohmann::ordered_json parse_answer_or_discarded<nlohmann::ordered_json>(std::string_view);
template nlohmann::json parse_item_page<nlohmann::json>(std::string_view);
template nlohmann::ordered_json parse_item_page<nlohmann::ordered_json>(std::string_view);
template bool holds_nesting_marker<nlohmann::json>(const nlohmann::json&);
template bool holds_nesting_marker<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace vellumir
