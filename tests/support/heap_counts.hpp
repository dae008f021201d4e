#pragma once
// What operator new has handed out on this thread and not taken back, for the checks of what a
// piece of work holds. The counts move only in a test program that includes live_blocks.hpp once.

namespace vellumir::testing {
inline thread_local long live_blocks = 0;
inline thread_local long long live_bytes = 0;  // as the allocator sized the blocks
inline thread_local long long peak_bytes = 0;  // the most live_bytes has been; set it to start a watch
}  // namespace vellumir::testing
