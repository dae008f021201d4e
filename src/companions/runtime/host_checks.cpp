/*
 * Builds the end-of-run advisory from a list of detected components; detection here yields an
 * empty list, so its result leads to no advisory.
 */
#include "companions/runtime/host_checks.hpp"

namespace vellumir {

EnterpriseComponents detect_enterprise_components() { return {}; }

std::optional<std::string> enterprise_advisory(const EnterpriseComponents& components) {
    if (components.found.empty()) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < components.found.size(); ++i) {
        // The last name is joined with " and ", earlier ones with commas: three names read "A, B
        // and C", two read "A and B".
        if (i) names += i + 1 == components.found.size() ? " and " : ", ";
        names += components.found[i];
    }
    return "This computer also runs " + names +
           ". A backup running beside the portal competes with it for memory, disk and network; run backups from "
           "another computer where you can.";
}

}  // namespace vellumir
