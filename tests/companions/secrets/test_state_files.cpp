// The run's state folder and its private files: where the folder is, files only the run's user
// can read, a write that a kill cannot leave half done, and the files the run refuses to trust.
#include <gtest/gtest.h>

#include "companions/secrets/state_files.hpp"
#include "support/test_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Follows symbolic links and drops the file type bits: 07777 keeps the permissions plus setuid,
// setgid and sticky. A failed stat is a non-fatal failure, and the zeroed struct then makes the
// result 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Directory order is unspecified, so compare the result with a list of at most one name, or sort
// it first. A folder that does not exist throws.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// The environment's variables as a case sets them, put back afterwards.
class ScopedEnvironment {
public:
    // A null value unsets the variable, which differs from setting it to "". Setting the
    // environment is not thread-safe, so no other thread may be using it meanwhile.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // The old value is copied before the change, because setenv or unsetenv may invalidate
            // the pointer getenv returned.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    // A copy would restore the same variables a second time, at the end of its own life.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // nullopt means the variable was unset before, as opposed to set but empty. Names are kept as
    // bare pointers and must outlive the object; string literals do.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(StateFolder, FollowsSystemdThenTheXdgStateHomeThenTheHomeFolder) {
    struct Case {
        const char* name;
        const char* state_directory;
        const char* xdg_state_home;
        const char* home;
        const char* folder;
    };
    // nullptr stands for an unset variable. The first row sets all three, so it also proves the
    // precedence. STATE_DIRECTORY is taken as it is, up to the first colon, while the other two
    // get a subfolder appended: "/home/v/.state" becomes "/home/v/.state/vellumir".
    const Case cases[] = {
        {"systemd's StateDirectory=", "/var/lib/vellumir", "/home/v/.state", "/home/v", "/var/lib/vellumir"},
        {"several StateDirectory= folders: the first", "/var/lib/vellumir:/var/lib/other", nullptr, "/home/v",
         "/var/lib/vellumir"},
        {"an XDG state home", nullptr, "/home/v/.state", "/home/v", "/home/v/.state/vellumir"},
        {"an empty STATE_DIRECTORY counts as none", "", nullptr, "/home/v", "/home/v/.local/state/vellumir"},
        {"the home folder", nullptr, nullptr, "/home/v", "/home/v/.local/state/vellumir"},
        {"nothing to go by", nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three variables are set or unset in each case, so values from the machine running
        // the test cannot leak in. They are restored at the end of each pass.
        const ScopedEnvironment environment(
            {{"STATE_DIRECTORY", c.state_directory}, {"XDG_STATE_HOME", c.xdg_state_home}, {"HOME", c.home}});
        EXPECT_EQ(state_folder(), fs::path(c.folder));
    }
}

TEST(StateFile, IsWrittenForTheRunsUserAloneAndReplacedWhole) {
    TempDir dir;
    const auto folder = dir / "state";  // made by the first write
    // A missing folder reads as no file, not as an error.
    EXPECT_EQ(read_state_file(folder, "token.json"), std::nullopt);
    write_state_file(folder, "token.json", "first");
    write_state_file(folder, "token.json", "second");
    const auto read = read_state_file(folder, "token.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "second");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "token.json"), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "token.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // tv_sec drops the fraction of a second, hence the tolerance: a file modified at 12.9 has
    // tv_sec 12, a difference of 0.9.
    EXPECT_NEAR(read->modified, static_cast<double>(st.st_mtim.tv_sec), 1.0);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"token.json"}) << "no temporary file is left";
}

// A write killed after its temporary file is complete, before the rename: the old file is still
// the one read, and the next write replaces the leftover.
TEST(StateFile, AKillBeforeTheRenameLeavesTheOldFileReadable) {
    TempDir dir;
    const auto folder = dir / "state";
    write_state_file(folder, "token.json", "old token");
    // The child gets its own copy of the process, so the hook it sets does not exist in the
    // parent, whose later write goes through normally.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGKILL cannot be caught and runs no destructors, so the child neither tidies up its
        // temporary file nor removes the folder the parent still needs.
        set_publish_hook([](const fs::path&) { ::raise(SIGKILL); });
        write_state_file(folder, "token.json", "new token");
        ::_exit(0);  // not reached when the hook ran
    }
    int status = 0;
    // waitpid returns -1 when a signal interrupts it, so the call is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A normal exit would mean the hook never ran, and the checks below would then prove nothing
    // about a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write was killed in the middle";
    const auto read = read_state_file(folder, "token.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "old token");
    write_state_file(folder, "token.json", "new token");
    EXPECT_EQ(read_state_file(folder, "token.json")->text, "new token");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"token.json"});
}

// Two writers at once (the refresh thread and a sign-in, or two runs of one schedule) take turns:
// each write lands whole, and the file is the last one's.
TEST(StateFile, WritersAtOnceEachLandWhole) {
    TempDir dir;
    const auto folder = dir / "state";
    write_state_file(folder, "token.json", "first");
    constexpr int kWrites = 20;
    std::atomic<int> failures{0};
    const auto writer = [&](char mark) {
        for (int i = 0; i < kWrites; ++i) {
            // An exception that leaves a thread's function ends the whole process, so it is
            // counted here and checked after both joins.
            try {
                // Each text is one repeated character, so a mix of two writes or a short one
                // matches neither expected text.
                write_state_file(folder, "token.json", std::string(4096, mark));
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto read = read_state_file(folder, "token.json");
    ASSERT_TRUE(read);
    // Either thread may finish last, so both texts are accepted. A failure prints the size instead
    // of 4096 characters.
    EXPECT_TRUE(read->text == std::string(4096, 'a') || read->text == std::string(4096, 'b')) << read->text.size();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"token.json"});
}

// Others who could read the file would have the account's token; others who could replace it (a
// link, their own file, a folder they can write) could hand the run a token of theirs.
TEST(StateFile, OneOthersCouldReadOrReplaceIsRefused) {
    // `plant` spoils a state file that was just written properly, and `says` is a part of the
    // message the refusal must carry.
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& file)> plant;
        const char* says;
        bool needs_root;
    };
    const std::vector<Case> cases = {
        {"readable by everyone", [](const fs::path&, const fs::path& f) { fs::permissions(f, fs::perms(0644)); },
         "other users can read it (mode 0644)", false},
        {"readable by the group", [](const fs::path&, const fs::path& f) { fs::permissions(f, fs::perms(0640)); },
         "other users can read it (mode 0640)", false},
        {"a link to the run's own file",
         [](const fs::path& d, const fs::path& f) {
             // The target keeps its owner and its 0600 mode, so the link itself is the only thing
             // left to refuse.
             fs::rename(f, d / "elsewhere.json");
             fs::create_symlink(d / "elsewhere.json", f);
         },
         "it is a symbolic link", false},
        {"a pipe", [](const fs::path&, const fs::path& f) {
             fs::remove(f);
             // The mode is 0600, so only the file's type is wrong. A plain blocking open of a pipe
             // with no writer would hang here instead of failing. The ASSERT returns from the
             // lambda only, not from the test.
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         "it is not a regular file", false},
        {"another user's file", [](const fs::path&, const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
         "it belongs to another user (uid 65534", true},
        {"a folder others can write",
         [](const fs::path& d, const fs::path&) { fs::permissions(d, fs::perms(0777)); },
         "other users can change it (mode 0777)", false},
        {"another user's folder", [](const fs::path& d, const fs::path&) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
         "it belongs to another user (uid 65534", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only the superuser gives a file away
        // Each case gets a fresh folder, so one case's damage cannot cause the next one's refusal.
        TempDir dir;
        const auto folder = dir / "state";
        write_state_file(folder, "token.json", "the token");
        c.plant(folder, folder / "token.json");
        try {
            // Only UnsafeStateFile counts as a refusal; another exception type escapes and fails
            // the test.
            read_state_file(folder, "token.json");
            ADD_FAILURE() << "read";
        } catch (const UnsafeStateFile& e) {
            const std::string text = e.what();
            EXPECT_TRUE(testing::contains(text, c.says)) << text;
            // The folder's path is also the start of the file's path, so this holds whether the
            // message names the folder or the file.
            EXPECT_TRUE(testing::contains(text, folder.string())) << "names what it refuses: " << text;
            EXPECT_FALSE(testing::contains(text, "\n")) << "one line: " << text;
            // The file's content must not reach the message, even when the file is refused.
            EXPECT_FALSE(testing::contains(text, "the token")) << text;
        }
        // Undoes the 0777 case before `dir` goes out of scope; the other cases leave the folder's
        // mode alone.
        fs::permissions(folder, fs::perms(0700));
    }
}

TEST(StateFolder, SaysWhyNothingCanBeWrittenThere) {
    TempDir dir;
    // Both missing levels, "made" and "state", are created by the check itself.
    EXPECT_EQ(state_folder_unwritable(dir / "made" / "state"), std::nullopt) << "made when missing";
    EXPECT_EQ(mode_of(dir / "made" / "state"), 0700u);
    EXPECT_TRUE(names_in(dir / "made" / "state").empty()) << "the probe leaves nothing";
    testing::write_file(dir / "a-file", "");
    // No folder can be made beneath a regular file, not even by the superuser, so this case holds
    // for whichever user runs the tests.
    const auto under_a_file = state_folder_unwritable(dir / "a-file" / "state");
    ASSERT_TRUE(under_a_file);
    EXPECT_TRUE(testing::contains(*under_a_file, (dir / "a-file" / "state").string())) << *under_a_file;
    // An empty path is what state_folder() gives when none of its variables is set, so the reason
    // has to name a variable that can be set.
    const auto none = state_folder_unwritable({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(testing::contains(*none, "STATE_DIRECTORY")) << *none;
}

}  // namespace
}  // namespace vellumir
