#include "sandbox.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testing_support {

std::filesystem::path sandbox_pki() {
    const char* pki = std::getenv("QL_TEST_PKI");
    if (pki == nullptr || *pki == '\0')
        throw std::runtime_error(
            "QL_TEST_PKI is not set: this test needs the network sandbox; run it through ctest or "
            "tests/support/sandbox <test binary>");
    std::filesystem::path dir(pki);
    for (const char* name : {"server.crt", "server.key", "rogue.crt", "rogue.key"}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir / name, ec))
            throw std::runtime_error("QL_TEST_PKI (" + dir.string() + ") has no " + name);
    }
    return dir;
}

}  // namespace testing_support
