#pragma once
// The product's identity (version, build, the addresses it names to users) and the switches
// that turn optional behaviour on for a whole process.

#include <atomic>
#include <string_view>

namespace vellumir {

// Runs the Portal diagnostic probes after discovery; on when VELLUMIR_PORTAL_DIAGNOSTIC is "1".
extern std::atomic<bool> PORTAL_DIAGNOSTIC;

// The product's version: the build's project version.
extern const std::string_view APP_VERSION;
// The short hash of the commit the build was made from; empty when the build did not know it.
// Replaceable (with a text that lives as long as the process) so tests can print a known build.
extern std::atomic<const char*> APP_BUILD;

// Where the product sends its users: its user guide (the README where the package installs the
// pages) and its support address. Phase 1's banner, the console summary and the report footer
// all print these, so they are one constant.
struct ProductLinks {
    std::string_view user_guide;
    std::string_view support_email;
};
extern const ProductLinks PRODUCT_LINKS;

// What the banner and the report say of opening a backup's zip archives.
inline constexpr std::string_view kZipToolAdvice = "unzip or any other zip tool";

}  // namespace vellumir
