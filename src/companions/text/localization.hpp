#pragma once
// Dates and other texts in the form the user reads them.

#include <chrono>
#include <string>

namespace vellumir {

// "2025-03-05 14:07:09" in local time.
std::string format_datetime_short(std::chrono::system_clock::time_point value);

}  // namespace vellumir
