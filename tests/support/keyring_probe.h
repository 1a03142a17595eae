// A test's own view into the Secret Service on the bus (tests/support/secret_service): the
// items stored there and a way to lock the default collection, read and done through libsecret
// independently of the launcher's code.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct KeyringItem {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;
    std::string content_type;
};

// Every item of any collection whose attribute `name` has `value`, locked ones included (their
// secret left empty); throws when the Secret Service cannot be asked.
std::vector<KeyringItem> keyring_items(const std::string& name, const std::string& value);

// Locks the default collection; the bus has no prompter, so an unlock that the Secret Service
// asks for afterwards reads as dismissed.
void lock_keyring();

}  // namespace testing_support
