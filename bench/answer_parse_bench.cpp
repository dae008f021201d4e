// The ordered parse of one wide object: an answer whose object holds N members (one key
// repeated at the end), read with member order kept as item data, resources and service
// definitions are, against the plain parse of the same text. Each size is measured with its keys
// in ascending order, the plain parse's best case (it inserts each key at the end of its tree), and
// with the same keys shuffled, as a portal's answers come. Limit: 4x the time in every case.
//   bench_answer_parse [members...]   (default: 1000 160000 1000000)

#include "companions/text/answer_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs of `parse` repeated `times` times, in seconds per parse.
template <class F>
double best_of_three(long times, F&& parse) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < times; ++n) parse();
        best = std::min(best, seconds_since(start) / static_cast<double>(times));
    }
    return best;
}

// One object of `members` numbered keys in ascending or shuffled (always the same) order; the
// first key written comes again at the end with the value "last".
std::string wide_object(long members, bool shuffled) {
    std::vector<long> order(static_cast<std::size_t>(members));
    for (long i = 0; i < members; ++i) order[static_cast<std::size_t>(i)] = i;
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937_64(20240611));
    std::string text = "{";
    for (const long i : order) text += fmt::format("\"f{:07d}\":{},", i, i);
    text += fmt::format("\"f{:07d}\":\"last\"}}", order.front());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1L, std::atol(argv[i])));
    if (sizes.empty()) sizes = {1000, 160000, 1000000};

    int status = 0;
    for (const long members : sizes) {
        // Each figure from at least about two million members parsed, so small objects are timed too.
        const long times = std::max(1L, 2000000 / members);
        for (const bool shuffled : {false, true}) {
            const std::string text = wide_object(members, shuffled);
            std::size_t plain_size = 0, ordered_size = 0;
            const double plain = best_of_three(times, [&] { plain_size = nlohmann::json::parse(text).size(); });
            const double ordered = best_of_three(times, [&] {
                const auto parsed = vellumir::parse_answer<nlohmann::ordered_json>(text);
                ordered_size = parsed.size();
                if (parsed.begin().value() != "last") std::abort();  // the repeated key kept its first place
            });
            const double ratio = ordered / plain;
            std::printf("%8ld members, %-9s %6.2f MB: plain parse %.6f s (%zu members), ordered parse %.6f s (%zu "
                        "members), ratio %.2f\n",
                        members, shuffled ? "shuffled," : "ascending,", static_cast<double>(text.size()) / 1e6, plain,
                        plain_size, ordered, ordered_size, ratio);
            std::fflush(stdout);
            if (plain_size != ordered_size) status = 1;
            else if (ratio > 4.0 && status == 0) status = 2;
        }
    }
    return status;
}
