// A frame that has already been read when the owner closes the channel must not reach the
// owner after its onClose: the server would serve a request for a phone it has forgotten.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/FakeConnection.h"
#include "link/MessageChannel.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

TEST(ChannelAfterClose, AFrameReadBeforeTheCloseIsNotDeliveredAfterIt) {
    auto loop = ManualLoop::create("test");
    auto connection = FakeConnection::create();
    auto channel = MessageChannel::create(connection, loop->makeQueue("channel"));
    std::vector<std::string> events;
    channel->start([](OptionalError) {},
                   [&](Bytes payload) { events.push_back("data " + std::string(payload.begin(), payload.end())); },
                   [&](OptionalError error) { events.push_back("close " + describeError(error)); });
    connection->deliverState(ConnectionState::ready());
    connection->feedFrame("first");
    loop->runUntilIdle();

    // The header is read; the body arrives and its completion is queued, not yet run.
    connection->feed(Bytes{0, 0, 0, 6});
    loop->runUntilIdle();
    connection->feed(std::string_view("second"));
    channel->close();
    loop->runUntilIdle();

    EXPECT_EQ(events, (std::vector<std::string>{"data first", "close none"}));
}

}  // namespace
}  // namespace brevanto
