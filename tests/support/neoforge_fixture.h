// A fake NeoForge installer for the loader tests, built at test time with the JDK's javac and jar
// (java_fixture.h):
// tiny processor programs (a tool that checks its inputs and writes its output, a patcher that
// adds an entry to the client jar, and a helper jar the tool needs on its class path) and an
// installer jar in the real layout (version.json, install_profile.json, data members).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bytes.h"

namespace testing_support {

// The machine's Java program on the search path, as the launch hands it to the loader step.
std::filesystem::path java_program();

// A jar packed by the JDK's jar tool from member name → bytes.
std::string make_jar(const std::map<std::string, std::string>& members);

// A processor program as the library folder holds it.
struct ProcessorJar {
    std::string coordinate;  // its Maven coordinate
    std::string path;        // its path in the library folder
    std::string bytes;

    // A library entry of install_profile.json or version.json naming this jar.
    nlohmann::json library() const;
};

struct ProcessorJars {
    ProcessorJar tool;     // Main-Class fixture.Tool; needs `helper` on the class path
    ProcessorJar helper;   // no main class
    ProcessorJar patcher;  // Main-Class fixture.Patcher; runs alone
};

// Compiled from tests/support/neoforge/*.java once per test process.
const ProcessorJars& processor_jars();

// The installer of NeoForge 21.1.248 for the game 1.21.1, as its documents and members; tests
// change what they need and then build it.
struct FakeInstaller {
    nlohmann::json version;  // "version.json"
    nlohmann::json profile;  // "install_profile.json"
    std::map<std::string, std::string> members;  // data files by member name

    std::string jar() const;
};

// Its profile extracts two data members, writes the "srg" client with the tool and the patched
// client with the patcher (client side only; two processors for other sides are skipped), and
// its version lists a universal jar from the mirror, the patched client (empty "url"), a library
// for another system and the tool's helper jar, which the profile lists as well.
FakeInstaller standard_installer();

// A client jar (a real ZIP with one class-like entry), like the vendor's.
std::string fake_client_jar();

}  // namespace testing_support
