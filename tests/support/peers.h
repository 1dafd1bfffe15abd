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
// ssh-keygen, as a reference to compare with, is a program of the build machine: a
// Windows test process (under Wine) cannot start it, so there its cases are skipped,
// in CI as well; everywhere else it is a required peer like any other.
#ifdef _WIN32
#define VELMOR_REQUIRE_KEYGEN(found)                                                                 \
    do {                                                                                             \
        if (!(found))                                                                                \
            GTEST_SKIP() << "ssh-keygen cannot be started from a Windows test";                      \
    } while (false)
#else
#define VELMOR_REQUIRE_KEYGEN(found) VELMOR_REQUIRE_PEER(found, "ssh-keygen")
#endif

#define VELMOR_REQUIRE_PEER(available, what)                                                         \
    do {                                                                                             \
        if (!(available)) {                                                                          \
            if (::velmor::test::inCi())                                                              \
                GTEST_FAIL() << "required peer missing in CI: " << (what);                           \
            else                                                                                     \
                GTEST_SKIP() << "peer not available: " << (what);                                    \
        }                                                                                            \
    } while (false)
