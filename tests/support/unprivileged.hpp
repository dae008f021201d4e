#pragma once
// Permission checks do not bind the superuser, and CI runs the tests as root: a test about a
// refused permission runs its body as an unprivileged user. Not root: the body runs here. Root:
// it runs in a child process that has dropped to the "nobody" user and group; the body must then
// make its own files (a TempDir made inside the body belongs to that user).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vellumir::testing {

// Answers whether the body ran without a test failure.
inline bool run_unprivileged(const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return !::testing::Test::HasFailure();
    }
    constexpr uid_t kNobody = 65534;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
        body();
        // _exit: the child must not run the parent's exit-time handlers (leak checks, test reports).
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not drop to the unprivileged user";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vellumir::testing
