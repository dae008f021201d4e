// The ordered parse of one wide object: an answer whose object holds 160,000 members (about
// 2 MB, one key repeated at the end), read with member order kept as item data, resources and
// service definitions are, against the plain parse of the same text. Limit: 4x the time.
//   bench_answer_parse [members]

#include "companions/text/answer_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs of `parse`, in seconds.
template <class F>
double best_of_three(F&& parse) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        parse();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long members = argc > 1 ? std::atol(argv[1]) : 160000;
    std::string text = "{";
    for (long i = 0; i < members; ++i) text += fmt::format("\"f{:06d}\":{},", i, i);
    text += "\"f000000\":\"last\"}";  // a repeated key: the last one wins

    std::size_t plain_size = 0, ordered_size = 0;
    const double plain = best_of_three([&] { plain_size = nlohmann::json::parse(text).size(); });
    const double ordered = best_of_three([&] {
        const auto parsed = vellumir::parse_answer<nlohmann::ordered_json>(text);
        ordered_size = parsed.size();
        if (parsed.begin().value() != "last") std::abort();  // the repeated key kept its first place
    });
    const double ratio = ordered / plain;
    std::printf("%ld members, %.1f MB: plain parse %.3f s (%zu members), ordered parse %.3f s (%zu members), "
                "ratio %.2f\n",
                members, static_cast<double>(text.size()) / 1e6, plain, plain_size, ordered, ordered_size, ratio);
    if (plain_size != ordered_size) return 1;
    return ratio <= 4.0 ? 0 : 2;
}
