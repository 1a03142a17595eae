// A name server that takes every query and never answers, made the resolver of this test
// process: /etc/resolv.conf (and /etc/nsswitch.conf, so that names go to DNS after the hosts
// file) are bind-mounted over for as long as the object lives. Only inside the sandbox, whose
// mount and network namespaces are the test's own; a name outside the sandbox's hosts file then
// stalls in the lookup for about a minute, longer than any bound a test looks for.
#pragma once

#include <cstddef>
#include <string>

#include "temp_dir.h"

namespace testing_support {

class SilentResolver {
public:
    // A name of the network's domain that the hosts file does not hold.
    static std::string stalled_name();

    SilentResolver();
    ~SilentResolver();
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    // Queries that reached the server so far: a lookup that stalled did so here.
    std::size_t queries();

private:
    TempDir dir_;
    int socket_ = -1;
    std::size_t queries_ = 0;
    bool resolv_mounted_ = false;
    bool nsswitch_mounted_ = false;
};

}  // namespace testing_support
