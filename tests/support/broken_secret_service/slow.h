// The Secret Service that answers late (slow.cpp).
#pragma once

#include <gio/gio.h>

// Owns the Secret Service's name on `bus`, without queueing behind another owner; false, after a
// line on standard error, when it cannot.
bool own_secret_service_name(GDBusConnection* bus);

// Forwards every call on the session bus to the Secret Service on `keyring_bus`; returns only
// when it cannot start.
int slow_secret_service(const char* keyring_bus);
