#include "companions/run/feature_switches.hpp"

#include <cstdlib>
#include <string_view>

namespace vellumir {

std::atomic<bool> PORTAL_DIAGNOSTIC{[] {
    const char* v = std::getenv("VELLUMIR_PORTAL_DIAGNOSTIC");  // read once, before any thread runs
    return v != nullptr && std::string_view(v) == "1";
}()};

}  // namespace vellumir
