#pragma once
// Supplemental full copies of items whose File Geodatabase was saved with layers or features left
// out: one best-effort GeoPackage (else Shapefile) copy per such item in its "Supplements" folder.
// A supplement never changes the item's outcome, row or flags.

#include "harvest/routes.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vellumir::harvest {

// The pass over the degraded items, in the run's item order, within the run's time budget; its
// commit gate is closed on every way out, so no copy lands after it returned.
void run_degraded_supplement_pass(const StatePtr& state, const ConfigPtr& config);

// One item's supplement: (format, file name) once saved, nothing otherwise.
std::optional<std::pair<std::string, std::string>> export_degraded_supplement(const StatePtr& state,
                                                                              const ConfigPtr& config,
                                                                              const PortalItem& item,
                                                                              const std::string& folder_for_path = "");

// What the item's File Geodatabase is missing, in plain words ("some data" when unknown).
std::string _describe_degradation(BackupState& state, const std::string& item_id);

// The atomic replace a commit makes; tests put in one that fails with EXDEV. Empty: the default.
using SupplementRename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_supplement_rename(SupplementRename rename);

}  // namespace vellumir::harvest
