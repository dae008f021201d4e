#pragma once
// Checks of the computer the backup runs on, for the end-of-run advisories.

#include <optional>
#include <string>
#include <vector>

namespace vellumir {

// The portal server software found installed on this computer.
struct EnterpriseComponents {
    std::vector<std::string> found;  // display names, e.g. "Portal for ArcGIS"
};

// What of the portal server software runs on this computer. The server software registers
// itself as Windows services; this build runs where there are none, so nothing is found.
EnterpriseComponents detect_enterprise_components();

// The advisory for a backup that runs on a computer hosting the portal itself (it competes with
// the portal for memory and disk), or none when nothing was found.
std::optional<std::string> enterprise_advisory(const EnterpriseComponents& components);

}  // namespace vellumir
