// The Secret Service that answers late (slow.cpp).
#pragma once

// Forwards every call on the session bus to the Secret Service on `keyring_bus`; returns only
// when it cannot start.
int slow_secret_service(const char* keyring_bus);
