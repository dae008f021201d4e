#pragma once
// Switches that turn optional behaviour on for a whole process.

#include <atomic>

namespace vellumir {

// Runs the Portal diagnostic probes after discovery; on when VELLUMIR_PORTAL_DIAGNOSTIC is "1".
extern std::atomic<bool> PORTAL_DIAGNOSTIC;

}  // namespace vellumir
