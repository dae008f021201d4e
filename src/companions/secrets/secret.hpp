#pragma once
// A secret setting's value (a password, a key, a token). It has no stream or fmt output and no
// implicit conversion: a secret reaches text only through an explicit reveal() at the point of use.

#include <string>
#include <utility>

namespace vellumir {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    const std::string& reveal() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }
    bool operator==(const Secret& other) const noexcept = default;

private:
    std::string value_;
};

}  // namespace vellumir
