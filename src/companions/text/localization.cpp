#include "companions/text/localization.hpp"

#include <ctime>

namespace vellumir {

std::string format_datetime_short(std::chrono::system_clock::time_point value) {
    std::time_t t = std::chrono::system_clock::to_time_t(value);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace vellumir
