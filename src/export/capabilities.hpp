#pragma once
// Temporary changes an export makes to a hosted service, and their exact undoing: the operations
// the export routes call while they work on an item.
//
// The capability ledger (state->reset_capabilities_dict, guarded by state->capability_ledger_lock)
// records every temporary Extract or Sync capability before the service is touched; each record
// holds what is needed to put the service back exactly as it was, and stays until a restore has
// confirmed that. A legacy record (a plain capabilities text) is still restored, never created.
//
// Portal requests go through the run's shared session; the token is added only where the
// trusted-host rule allows it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companions/runtime/timeout.hpp"

namespace vellumir {
class BackupState;
}

namespace vellumir::export_ {

using StatePtr = std::shared_ptr<BackupState>;

// Timings of the ledger, in seconds.
inline constexpr double CAPABILITY_SWEEP_INTERVAL_SECONDS = 15;
inline constexpr double CAPABILITY_MUTATION_LEASE_SECONDS = 90;
inline constexpr double CAPABILITY_UPDATE_DRAIN_SECONDS = 65;
inline constexpr double CAPABILITY_AMBIGUITY_SETTLE_SECONDS = 120;
inline constexpr double CAPABILITY_AMBIGUITY_CONFIRM_SECONDS = 5;

// Adds the missing names of "Extract" and "Sync" (those named in additional_capabilities) to the
// service's capabilities, recording the change in the ledger first. Answers a status word:
// "setfail", "snapshot failed", "already available", "mutations closed", "req exception",
// "changed", "verification failed", or the text of an answer that was not a success. Only
// "changed" and "already available" mean the service now has the names.
//
// `owner_token` identifies the export attempt making the change (stored as the record's
// "owner_token"); the same attempt passes it to inline_sync_extract_reset, so that an attempt
// abandoned at its time limit never undoes the change of the attempt that replaced it.
//
// Throws std::runtime_error when the item already has a record ("capability reset record already
// exists for <id>; refusing a second mutation until it is restored").
std::string enable_replica_capabilities(const StatePtr& state, const std::string& item_id,
                                        const std::string& service_url, const std::string& capabilities_initial,
                                        std::optional<bool> sync_enabled_initial,
                                        const std::vector<std::string>& additional_capabilities,
                                        const std::string& owner_token = "");

// Extends the lease of the item's record: periodic sweeps leave a record alone while its lease
// runs, unless it is due for restore.
void touch_capability_change(const StatePtr& state, const std::string& item_id);

// Puts one service back to the state recorded before the change. Answers none (no record, or a
// record of another attempt when `owner_token` is given), "mutation in progress", "reset in
// progress", "reset pending", "reset success", "reset conflict", "req failed", "verification
// failed" or "req exception". The record is removed only with "reset success". A service that an
// administrator changed meanwhile is never overwritten ("reset conflict").
// `reset_capabilities_dict` is the run state's own ledger; `service_url` is used when the record
// names none.
std::optional<std::string> inline_sync_extract_reset(const StatePtr& state, nlohmann::json& reset_capabilities_dict,
                                                     const std::string& item_id, const std::string& service_url,
                                                     const std::string& owner_token = "");

// Restores one tile service's exportTilesAllowed and maxExportTilesCount from an entry of
// state->reset_tile_settings_dict. True: restored (or nothing to restore); false: a request was
// refused or failed; none: the entry names no edit address. Throws std::invalid_argument when
// `settings` is not an object.
std::optional<bool> _reset_one_tile_service(const StatePtr& state, const std::string& item_id,
                                            const nlohmann::json& settings);

// Deletes one temporary export item of this run (an item id, or a temporary title holding
// "TEMP_FOR_BACKUP"), then retries every earlier failed inline deletion of the run. Only items of
// the five temporary export types whose title holds "_TEMP_FOR_BACKUP_" and this run's clean-up
// stamp are ever deleted. Runs under a 90 s limit; errors are logged, not raised.
TimedResult<void> inline_clean(const StatePtr& state, const std::string& fgdb_id);

}  // namespace vellumir::export_
