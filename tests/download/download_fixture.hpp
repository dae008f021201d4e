#pragma once
// Shared pieces of the download tests: a log capture on the root logger and the hand-built
// archives of the test support.

#include "support/gdb_zip.hpp"
#include "support/log_capture.hpp"
