// One table of cases, two transports: a suite whose fixture derives from OverTransports runs
// every TEST_P against cpp-httplib's own HTTP/1.1 and against the HTTP/2 front, once each:
//
//   struct Download : testing_support::OverTransports {};
//   TEST_P(Download, ResumesAfterADrop) { FakeNetwork net(net_options()); ... }
//   INSTANTIATE_TEST_SUITE_P(, Download, testing_support::each_transport(), testing_support::transport_name);
//
// After each test it checks that every HTTPS request the test made spoke the transport's
// protocol, so an HTTP/2 run that fell back to HTTP/1.1 fails.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_network.h"

namespace testing_support {

class OverTransports : public ::testing::TestWithParam<Transport> {
protected:
    // The network's options with this run's transport.
    FakeNetwork::Options net_options(FakeNetwork::Options options = {}) const {
        options.transport = GetParam();
        return options;
    }
    // "HTTP/1.1" or "HTTP/2".
    std::string protocol() const { return GetParam() == Transport::http2 ? "HTTP/2" : "HTTP/1.1"; }

    void SetUp() override { FakeNetwork::take_https_protocols(); }
    void TearDown() override {
        for (const std::string& seen : FakeNetwork::take_https_protocols())
            EXPECT_EQ(seen, protocol()) << "an HTTPS request of this test came in another protocol";
    }
};

inline auto each_transport() { return ::testing::Values(Transport::http1, Transport::http2); }

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::http2 ? "Http2" : "Http1";
}

}  // namespace testing_support
