#pragma once
// Helpers for tests that need a real peer (velmor-server, sshd, PostgreSQL).
//
// Outside CI a missing peer skips the test with a note; inside CI (the CI environment
// variable is set) it fails the test, so a broken CI set-up can never pass silently.

#include <gtest/gtest.h>

#include <QString>

namespace velmor::test {

// True when running under CI (environment variable CI set to anything but "" or "0").
bool inCi();

// Absolute path of the source tree and the build tree.
QString sourceDir();
QString binaryDir();

// A value from the environment, or an empty string.
QString env(const char* name);

} // namespace velmor::test

// Ends the current test when `available` is false: skipped locally, failed in CI.
#define VELMOR_REQUIRE_PEER(available, what)                                                         \
    do {                                                                                             \
        if (!(available)) {                                                                          \
            if (::velmor::test::inCi())                                                              \
                GTEST_FAIL() << "required peer missing in CI: " << (what);                           \
            else                                                                                     \
                GTEST_SKIP() << "peer not available: " << (what);                                    \
        }                                                                                            \
    } while (false)
