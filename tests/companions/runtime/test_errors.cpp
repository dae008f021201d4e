// Run-level errors: what ordinary guards let through, the disk-full test, error texts and the
// handled mark.
#include <gtest/gtest.h>

#include <stdexcept>

#include "companions/runtime/errors.hpp"

namespace vellumir {
namespace {


// A best-effort guard as every optional step writes it.
template <class F>
bool guarded(F&& f) {
    // Catches std::exception only. A type that does not derive from it leaves guarded() untouched,
    // and the cancellation test relies on that.
    try {
        f();
    } catch (const std::exception&) {
        return false;  // contained
    }
    return true;
}

TEST(RunErrors, CancellationAndExitRequestPassThroughOrdinaryGuards) {
    EXPECT_THROW(guarded([] { throw CancelledInterrupt(); }), CancelledInterrupt);
    EXPECT_THROW(guarded([] { throw ExitRequest(1); }), ExitRequest);
    // Ordinary errors, a full disk included, do derive from std::exception, so the guard contains
    // them and returns false.
    EXPECT_FALSE(guarded([] { throw ConfigurationError("bad"); }));
    EXPECT_FALSE(guarded([] { throw disk_full_error("write"); }));
    try {
        throw CancelledInterrupt();
    } catch (const CancelledInterrupt& c) {
        EXPECT_EQ(c.message(), "Cancelled by user");
    }
}

// The error code decides, not the text: another system error does not count, nor does a
// runtime_error that merely carries the familiar message.
TEST(RunErrors, DiskFullIsRecognisedOnlyForEnospc) {
    EXPECT_TRUE(is_disk_full(disk_full_error("x")));
    EXPECT_FALSE(is_disk_full(std::system_error(std::make_error_code(std::errc::permission_denied))));
    EXPECT_FALSE(is_disk_full(std::runtime_error("No space left on device")));
}

TEST(RunErrors, DescribeErrorGivesEachKindsOwnText) {
    struct Case {
        // An exception_ptr can hold anything thrown, so one table covers exceptions without a
        // common base, a plain int, and null, which gives an empty text.
        std::exception_ptr error;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, ""},
        {std::make_exception_ptr(ConfigurationError("bad filter")), "bad filter"},
        {std::make_exception_ptr(CancelledInterrupt("Cancelled during content.search")), "Cancelled during content.search"},
        {std::make_exception_ptr(ExitRequest(3)), "3"},
        {std::make_exception_ptr(42), "unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_error(c.error), c.text);
}

TEST(RunErrors, HandledMarkFollowsTheSameExceptionObject) {
    // Both pointers live to the end of the test. While `first` holds its object, the second
    // exception cannot be given the same address and be mistaken for it.
    std::exception_ptr first, second;
    try {
        throw ConfigurationError("a");
    } catch (...) {
        first = std::current_exception();
        // The mark is set through one pointer and read back through another, taken after the
        // rethrow. A bare `throw;` passes on the same object, so the mark is still found.
        mark_failure_handled(first);
        try {
            throw;  // rethrown as the same object
        } catch (...) {
            EXPECT_TRUE(is_failure_handled(std::current_exception()));
        }
    }
    try {
        // Same type and same text but a new object, so it must not inherit the mark.
        throw ConfigurationError("a");
    } catch (...) {
        second = std::current_exception();
    }
    EXPECT_FALSE(is_failure_handled(second));
    EXPECT_FALSE(is_failure_handled(nullptr));
}

}  // namespace
}  // namespace vellumir
