// The message channel fed an arbitrary byte stream in arbitrary chunks, over the scripted
// connection on virtual time. A reference parser of the same stream says what must happen:
// the payloads delivered are exactly the framed ones, in order (a prefix of them when the
// owner closes early); the channel closes at most once, for the reason the stream gives;
// nothing is delivered after the close; frames sent go out whole and in order.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "link/FakeConnection.h"
#include "link/MessageChannel.h"
#include "runtime/ManualLoop.h"

using namespace brevanto;

namespace {

enum class Setup { ready, preparingThenReady, waitingThenReady, failed, never };
enum class End { none, endOfStream, error };

struct Seen {
    int setups = 0;
    OptionalError setupError;
    std::vector<std::string> payloads;
    int closes = 0;
    OptionalError closeError;
    bool dataAfterClose = false;
};

// What the channel must make of `stream`: the payloads it carries, and how it ends (nothing
// when the stream simply stops, waiting for more).
struct Expected {
    std::vector<std::string> payloads;
    std::optional<OptionalError> close;
};

Expected parse(const Bytes& stream, std::int64_t limit, End end, const LinkError& networkError) {
    Expected out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = stream.size() - at;
        if (left < 4) {
            if (end == End::endOfStream) out.close = OptionalError{};  // between frames or inside a header
            if (end == End::error) out.close = OptionalError{networkError};
            return out;
        }
        const std::uint32_t length = (std::uint32_t(stream[at]) << 24) | (std::uint32_t(stream[at + 1]) << 16) |
                                     (std::uint32_t(stream[at + 2]) << 8) | std::uint32_t(stream[at + 3]);
        if (length == 0 || std::int64_t(length) > limit) {
            out.close = OptionalError{LinkError::unexpected("bad length " + std::to_string(length))};
            return out;
        }
        if (left - 4 < length) {
            if (end == End::endOfStream) out.close = OptionalError{LinkError(ChannelError::closed)};
            if (end == End::error) out.close = OptionalError{networkError};
            return out;
        }
        out.payloads.emplace_back(stream.begin() + at + 4, stream.begin() + at + 4 + length);
        at += 4 + length;
    }
}

bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() > b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

Bytes framed(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes frame{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    std::int64_t limit = MessageChannel::kDefaultMaximumFrameSize;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: limit = MessageChannel::kPairingMaximumFrameSize; break;
        case 1: limit = MessageChannel::kDefaultMaximumFrameSize; break;
        case 2: limit = in.ConsumeIntegralInRange<std::int64_t>(-2, 600); break;
        case 3: limit = std::numeric_limits<std::int64_t>::max(); break;
        default: limit = in.ConsumeIntegral<std::int64_t>(); break;
    }
    const auto setup = static_cast<Setup>(in.ConsumeIntegralInRange<int>(0, 4));
    const bool closesOnSetupFailure = in.ConsumeBool();
    const auto end = static_cast<End>(in.ConsumeIntegralInRange<int>(0, 2));
    const LinkError setupError = LinkError::network(std::make_error_code(std::errc::connection_refused));
    const LinkError networkError = LinkError::network(std::make_error_code(std::errc::connection_reset));

    auto loop = ManualLoop::create("fuzz");
    auto connection = FakeConnection::create();
    auto channel = MessageChannel::create(connection, loop->makeQueue("channel"));
    channel->setMaximumFrameSize(limit);
    channel->setClosesOnSetupFailure(closesOnSetupFailure);

    auto seen = std::make_shared<Seen>();
    channel->start(
        [seen](OptionalError error) {
            ++seen->setups;
            seen->setupError = std::move(error);
        },
        [seen](Bytes payload) {
            if (seen->closes > 0) seen->dataAfterClose = true;
            seen->payloads.emplace_back(payload.begin(), payload.end());
        },
        [seen](OptionalError error) {
            ++seen->closes;
            seen->closeError = std::move(error);
        });

    // The setup the connection goes through, and whether the channel then reads.
    bool reads = false;
    std::optional<OptionalError> closedBySetup;
    switch (setup) {
        case Setup::ready:
            connection->deliverState(ConnectionState::ready());
            reads = true;
            break;
        case Setup::preparingThenReady:
            connection->deliverState(ConnectionState::preparing());
            connection->deliverState(ConnectionState::ready());
            reads = true;
            break;
        case Setup::waitingThenReady:
            connection->deliverState(ConnectionState::waiting(setupError));
            connection->deliverState(ConnectionState::ready());
            if (closesOnSetupFailure)
                closedBySetup = OptionalError{setupError};
            else
                reads = true;
            break;
        case Setup::failed:
            connection->deliverState(ConnectionState::failed(setupError));
            if (closesOnSetupFailure) closedBySetup = OptionalError{setupError};
            break;
        case Setup::never:
            break;
    }
    // With closesOnSetupFailure the waiting state closes the channel; the `ready` queued behind
    // it then starts a read that only finds the cancelled connection.
    loop->runUntilIdle();

    Bytes stream;
    std::vector<std::string> sends;        // payloads handed to sendData before the connection was cancelled
    std::optional<OptionalError> ownerClose;
    bool closedBeforeOwner = false;
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
            case 1:
            case 2:
            case 3: {  // a chunk of raw bytes
                const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 300);
                const std::vector<std::uint8_t> chunk = in.ConsumeBytes<std::uint8_t>(n);
                stream.insert(stream.end(), chunk.begin(), chunk.end());
                connection->feed(Bytes(chunk.begin(), chunk.end()));
                break;
            }
            case 4:
            case 5: {  // one well-formed frame, maybe cut into two chunks
                const std::string payload = in.ConsumeRandomLengthString(700);
                const Bytes frame = framed(payload);
                const auto cut = in.ConsumeIntegralInRange<std::size_t>(0, frame.size());
                stream.insert(stream.end(), frame.begin(), frame.end());
                connection->feed(Bytes(frame.begin(), frame.begin() + cut));
                if (in.ConsumeBool()) loop->runUntilIdle();
                connection->feed(Bytes(frame.begin() + cut, frame.end()));
                break;
            }
            case 6:
            case 7:
                loop->runUntilIdle();
                break;
            case 8: {  // the owner sends a frame
                const std::string payload = in.ConsumeRandomLengthString(64);
                if (connection->cancelCount() == 0) sends.push_back(payload);
                channel->sendData(std::string_view(payload));
                break;
            }
            default:  // the owner closes, maybe while completions are still queued
                if (!ownerClose) {
                    closedBeforeOwner = seen->closes > 0;
                    OptionalError error;
                    if (in.ConsumeBool()) error = LinkError(ChannelError::timeout);
                    ownerClose = error;
                    channel->close(error);
                    FUZZ_CHECK(seen->closes == 1, "close() did not report the close at once");
                    if (!closedBeforeOwner) FUZZ_CHECK(seen->closeError == error, "close() reported another error");
                }
                break;
        }
    }
    if (end == End::endOfStream) connection->feedEndOfStream();
    if (end == End::error) connection->feedError(networkError);
    loop->runUntilIdle();

    const Expected expected = parse(stream, limit, end, networkError);

    FUZZ_CHECK(seen->setups <= 1, "the setup was reported more than once");
    FUZZ_CHECK(seen->closes <= 1, "onClose ran more than once");
    FUZZ_CHECK(!seen->dataAfterClose, "a payload was delivered after the close");
    FUZZ_CHECK(connection->sentFrames() == sends, "the frames sent are not the payloads given to sendData");

    if (setup == Setup::never) {
        // Only the owner's close ends such a setup: the cancel is reported as its outcome.
        FUZZ_CHECK(ownerClose ? seen->setups == 1 && seen->setupError == LinkError(ChannelError::cancelled)
                              : seen->setups == 0,
                   "a setup report without a state, or not `cancelled` after a close");
    }
    if (setup == Setup::ready || setup == Setup::preparingThenReady) {
        FUZZ_CHECK(seen->setups == 1 && !seen->setupError, "ready was not reported as a clean setup");
    }
    if (setup == Setup::waitingThenReady || setup == Setup::failed) {
        FUZZ_CHECK(seen->setups == 1 && seen->setupError == setupError, "the setup failure was not reported");
    }

    if (closedBySetup) {
        FUZZ_CHECK(seen->payloads.empty(), "a channel closed by its setup delivered a payload");
        FUZZ_CHECK(seen->closes == 1 && seen->closeError == *closedBySetup, "the setup failure did not close");
    } else if (!reads) {
        FUZZ_CHECK(seen->payloads.empty(), "a channel that never became ready delivered a payload");
        FUZZ_CHECK(seen->closes == (ownerClose ? 1 : 0), "a channel that never became ready closed by itself");
    } else if (ownerClose && !closedBeforeOwner) {
        FUZZ_CHECK(isPrefix(seen->payloads, expected.payloads), "payloads before the owner's close are not the framed ones");
        FUZZ_CHECK(seen->closes == 1 && seen->closeError == *ownerClose, "the owner's close was not the one reported");
    } else {
        FUZZ_CHECK(seen->payloads == expected.payloads, "the payloads delivered are not the framed ones");
        if (expected.close) {
            FUZZ_CHECK(seen->closes == 1, "the stream's end did not close the channel");
            FUZZ_CHECK(seen->closeError == *expected.close, "the channel closed for another reason than its stream's");
        } else {
            FUZZ_CHECK(seen->closes == (ownerClose ? 1 : 0), "the channel closed while its stream was still open");
        }
    }

    // The owner lets go: closing ends a pending read, which otherwise keeps the channel alive.
    channel->close();
    loop->runUntilIdle();
    FUZZ_CHECK(seen->closes == 1, "the final close was not reported exactly once");
    return 0;
}
