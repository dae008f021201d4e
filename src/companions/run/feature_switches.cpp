/*
 * Sets up the process-wide constants and the diagnostic switch from macros the build passes in and
 * from one environment variable.
 */
#include "companions/run/feature_switches.hpp"

#include <cstdlib>
#include <string_view>

#ifndef VELLUMIR_APP_VERSION
#error "the build defines VELLUMIR_APP_VERSION"
#endif
#ifndef VELLUMIR_APP_BUILD
#define VELLUMIR_APP_BUILD ""
#endif
#ifndef VELLUMIR_USER_GUIDE
#error "the build defines VELLUMIR_USER_GUIDE"
#endif

namespace vellumir {

std::atomic<bool> PORTAL_DIAGNOSTIC{[] {
    const char* v = std::getenv("VELLUMIR_PORTAL_DIAGNOSTIC");  // read once, before any thread runs
    // An unset variable, an empty one or "true" leaves the switch off.
    return v != nullptr && std::string_view(v) == "1";
}()};

const std::string_view APP_VERSION = VELLUMIR_APP_VERSION;
std::atomic<const char*> APP_BUILD{VELLUMIR_APP_BUILD};

constinit const ProductLinks PRODUCT_LINKS{VELLUMIR_USER_GUIDE, "support@vellumir.example"};

}  // namespace vellumir
