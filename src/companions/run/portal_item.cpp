/*
 * Keeps a portal record as packed bytes: an object becomes a run of length-prefixed keys and
 * MessagePack values, any other JSON value a single MessagePack block. The constructor writes the
 * bytes once; the readers walk them from the start and decode just the members they return, so
 * each read builds a new json. Without a record, an ItemJson reads as an empty object.
 */
#include "companions/run/portal_item.hpp"


namespace vellumir {

namespace {

using json = nlohmann::json;

// Lengths are written seven bits to a byte, low bits first: most keys and values are short.
void put_length(std::string& out, std::size_t n) {
    // The high bit of a byte says that more follow: 300 is written as 0xAC (low seven bits 0x2C,
    // plus 0x80) and then 0x02.
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

// A length-prefixed part of the buffer at `at`, or false when the buffer ends early.
bool take_part(std::string_view bytes, std::size_t& at, std::string_view& part) {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        // Shifts 0 to 28 allow five length bytes; a sixth is refused, which also keeps the shift
        // in range.
        if (at >= bytes.size() || shift > 28) return false;
        const auto b = static_cast<unsigned char>(bytes[at++]);
        n |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
    }
    // Subtracting from the size cannot wrap, since `at` is never past the end here, whereas at + n
    // could overflow.
    if (bytes.size() - at < n) return false;
    part = bytes.substr(at, n);
    at += n;
    return true;
}

json decode(std::string_view packed) {
    return json::from_msgpack(packed.begin(), packed.end());
}

}  // namespace

ItemJson::ItemJson(const json& record) {
    auto packed = std::make_shared<Packed>();
    packed->type = record.type();
    if (record.is_object()) {
        packed->members = record.size();
        std::string value;
        for (auto it = record.begin(); it != record.end(); ++it) {
            put_length(packed->bytes, it.key().size());
            packed->bytes += it.key();
            // to_msgpack appends to the string, so without the clear each value would also carry
            // the ones before it.
            value.clear();
            json::to_msgpack(it.value(), value);
            put_length(packed->bytes, value.size());
            packed->bytes += value;
        }
    } else {
        json::to_msgpack(record, packed->bytes);
    }
    packed->bytes.shrink_to_fit();
    record_ = std::move(packed);
}

// Visits members in stored order until `visit` returns true, and returns whether it did. The views
// passed in point into the record's bytes.
template <class Visit>
bool ItemJson::each_member(Visit&& visit) const {
    if (!record_ || record_->type != json::value_t::object) return false;
    const std::string_view bytes = record_->bytes;
    std::size_t at = 0;
    std::string_view key, value;
    while (take_part(bytes, at, key) && take_part(bytes, at, value))
        if (visit(key, value)) return true;
    return false;
}

// On success `value` views the packed bytes, so it must not outlive the record; the returned
// pointer serves as the found flag.
const ItemJson::Packed* ItemJson::member_value(std::string_view key, std::string_view& value) const {
    const bool found = each_member([&](std::string_view k, std::string_view v) {
        if (k != key) return false;
        value = v;
        return true;
    });
    return found ? record_.get() : nullptr;
}

json ItemJson::get() const {
    if (!record_) return json::object();
    if (record_->type != json::value_t::object) return decode(record_->bytes);
    json out = json::object();
    each_member([&](std::string_view k, std::string_view v) {
        out[std::string(k)] = decode(v);
        return false;
    });
    return out;
}

json ItemJson::operator[](std::string_view key) const {
    std::string_view value;
    // A missing key and a stored null both give null here; contains() tells them apart.
    return member_value(key, value) ? decode(value) : json();
}

ItemJson::Found ItemJson::find(std::string_view key) const {
    std::string_view value;
    return member_value(key, value) ? Found(decode(value)) : Found();
}

bool ItemJson::contains(std::string_view key) const {
    std::string_view value;
    return member_value(key, value) != nullptr;
}

json ItemJson::at(std::string_view key) const {
    std::string_view value;
    if (!member_value(key, value)) return get().at(std::string(key));  // the json error for a missing key
    return decode(value);
}

json::value_t ItemJson::type() const { return record_ ? record_->type : json::value_t::object; }

json::size_type ItemJson::size() const {
    if (!record_) return 0;
    if (record_->type == json::value_t::object) return record_->members;
    // Only an object's member count is stored, so an array is decoded to be counted.
    return get().size();
}

}  // namespace vellumir
