// What a test learns from the sandbox it runs in (tests/support/sandbox): the folder of the
// certificates made for this run. Outside the sandbox these helpers fail the test with the reason.
#pragma once

#include <filesystem>

namespace testing_support {

// The folder named by QL_TEST_PKI, holding ca.crt, server.crt/.key and rogue.crt/.key. Throws
// std::runtime_error (which fails the running test with its text) when the test was started
// outside the sandbox, so a test never talks to the real network by mistake.
std::filesystem::path sandbox_pki();

}  // namespace testing_support
