#pragma once
// Timed read calls against the signed-in portal, for diagnosing a slow or failing Portal.

namespace vellumir {

class BackupState;
struct BackupConfig;

// Times a few read calls against the signed-in portal and prints and logs each answer.
void run_portal_diagnostics(BackupState& state, const BackupConfig& config);

}  // namespace vellumir
