// A long reply read through the web-API client: its reading takes time in proportion to its
// length, so a cancel while it is read ends the call at once, whatever the server listed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>

#include "api.h"
#include "fake_api.h"
#include "fake_network.h"
#include "json_shapes.h"
#include "util/result.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;
using testing_support::FakeNetwork;
using testing_support::flat_list;

}  // namespace

// The server answers at once with a long list of empty objects: the 1.5 MiB of them that once took
// more than a minute to read, or as many as a reply of its length may hold. Either way a cancel
// a second in ends the call within a second, if the call has not ended already.
TEST(LongReply, ACancelEndsTheCallWithinASecondWhateverTheListHolds) {
    FakeNetwork net;
    FakeApi api(net);
    struct Case {
        const char* what;
        std::size_t bytes;
        bool accepted;
    } cases[] = {
        {"more objects than the reply may hold", 1536 * 1024, false},
        {"as many as it may hold", 400 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = flat_list("{}", c.bytes);
        net.file(FakeApi::default_host(), "/api/launcher/catalogue", R"({"data":{"entries":)" + list + "}}");

        std::atomic<bool> cancel{false};
        auto call = std::async(std::launch::async, [&] {
            return api::Api(api.base()).get("/launcher/catalogue", "catalogue", &cancel);
        });
        if (call.wait_for(1s) != std::future_status::ready) cancel = true;
        ASSERT_EQ(call.wait_for(1500ms), std::future_status::ready) << "the call went on after its cancel";

        auto payload = call.get();
        if (!payload && payload.error() == cancelled_text) continue;  // cancelled before the reply was read
        if (c.accepted) {
            ASSERT_TRUE(payload) << payload.error();
            EXPECT_EQ(payload->at("entries").size(), (list.size() - 1) / 3);
        } else {
            ASSERT_FALSE(payload);
            EXPECT_EQ(payload.error(), api::invalid_reply);
        }
    }
}
