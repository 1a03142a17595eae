// A test's own view into the Secret Service on the bus (tests/support/secret_service): the
// items stored there and a way to lock the default collection, read and done through libsecret
// independently of the launcher's code.
#pragma once

#include <chrono>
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

// Stores an item in the default collection from another process (secret-tool), so that this
// process's own client of the Secret Service stays as untouched as at a launcher's start.
void store_from_outside(const std::string& label, const std::map<std::string, std::string>& attributes,
                        const std::string& secret);

// With QL_SECRET_SERVICE=slow: from now on every call to the Secret Service is answered `calls`
// after it was made, and an unlock prompt ends `prompts` after the keyring would end it, as if
// the player took that long over the desktop's dialog.
void slow_secret_service(std::chrono::milliseconds calls, std::chrono::milliseconds prompts = {});

}  // namespace testing_support
