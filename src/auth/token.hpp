#pragma once
// Token renewal for any caller of the run.

#include <memory>
#include <string>

namespace vellumir {
class BackupState;
}

namespace vellumir::auth {

// A portal token for the run. With update_global false the run's shared token is never touched
// and the answer is a freshly obtained token; an empty answer means the renewal ran out of time.
// Throws when the sign-in flow fails.
std::string create_token(const std::shared_ptr<BackupState>& state, const std::string& source,
                         bool update_global = true, bool force = false);

}  // namespace vellumir::auth
