// The whole request dispatcher: a model over recording fakes on virtual time, fed whatever
// envelopes a paired phone can send (one JSON envelope a line), from three connections, some
// of which close, with the fakes failing on request. Every request gets exactly one reply, a
// reply is never a request and always encodes, and no log line carries a control character.

#include <unicode/utf8.h>

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../core/dispatch/DispatchWorld.h"
#include "FuzzCheck.h"

using namespace brevanto;
using namespace brevanto::testing;

namespace {

// Plays the input as a script, line by line, against one model, with the log captured from before
// the model is made until after it is gone. A decoded envelope's id also picks the failure mode,
// the delay, the connection and the time that passes before the next line, so requests can
// overlap. Replies are counted once the waiting ends and again after the world settles; the
// captured log is checked last.
bool cleanLine(std::string_view line) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto length = static_cast<std::int32_t>(line.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // The test is on code points, as the UTF-8 for "À" holds the byte 0x80 without being a
        // control character.
        if (c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// Every operation of the fakes fails with this text while set.
void failEverything(Recorder& recorder, bool fail) {
    static const char* const operations[] = {
        "audio.setVolume", "audio.setOutputMuted", "audio.setDefaultOutput", "audio.setInputMuted",
        "audio.connectHeadphones", "call.perform", "scripts.setMusicVolume", "scripts.setMusicMute",
        "scripts.setSpeakerVolume", "scripts.selectSpeaker", "scripts.setMusicSpeakers", "nowPlaying.perform",
        "windows.place", "windows.arrange", "windows.showDesktop", "switches.set", "switches.perform",
        "extras.postMediaKey", "buttons.press", "buttons.openApp", "buttons.openLink", "buttons.run"};
    for (const char* op : operations) {
        // The text holds \x01 and a newline, so a log line that copies it raw fails the final
        // check. The other branch erases it because the recorder outlives the request.
        if (fail)
            recorder.errors[op] = "failed \x01 on purpose\n";
        else
            recorder.errors.erase(op);
    }
}

struct Request {
    std::uint32_t id;
    // Shared with the reply callback, which may run after the Request has moved into the vector or
    // the vector has grown.
    std::shared_ptr<std::vector<Message>> replies = std::make_shared<std::vector<Message>>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::string>* lines = new std::vector<std::string>();
    lines->clear();
    const LogSink previous = setLogSink([](std::string_view line) { lines->emplace_back(line); });

    {
        DispatchWorld world;
        world.makeModel();
        std::vector<Request> requests;
        const std::string_view input(reinterpret_cast<const char*>(data), size);
        std::size_t at = 0;
        // With <=, the empty piece after a final newline is read too; at then becomes size + 1 and
        // the loop ends.
        while (at <= input.size() && requests.size() < 64) {
            const std::size_t end = std::min(input.find('\n', at), input.size());
            const std::string_view line = input.substr(at, end - at);
            at = end + 1;
            if (line.rfind("close ", 0) == 0 && line.size() > 6) {
                // The size test above guards line[6]. '0' is 48 and gives client 1, '1' gives 2
                // and '2' gives 3.
                world.model->clientClosed(ClientID{std::uint64_t(line[6] % 3 + 1)});
                world.loop->runUntilIdle();
                continue;
            }
            const std::optional<Envelope> envelope = tryDecodeEnvelope(line);
            if (!envelope) continue;
            // For id 421: odd, so the fakes fail; 421 / 2 % 8 is 2, a 500 ms delay; 421 / 16 % 3 +
            // 1 is client 3; 421 / 128 % 16 is 3, so 300 ms pass before the next line.
            failEverything(*world.recorder, envelope->id % 2 == 1);
            world.recorder->delay = std::chrono::milliseconds(envelope->id / 2 % 8 * 250);
            Request request{envelope->id};
            world.model->handle(envelope->message, ClientID{envelope->id / 16 % 3 + 1},
                                [replies = request.replies](Message reply) { replies->push_back(std::move(reply)); });
            requests.push_back(std::move(request));
            world.loop->runUntilIdle();
            world.loop->advanceBy(std::chrono::milliseconds(envelope->id / 128 % 16 * 100));
        }

        // Long enough for every timed step (a Music restart, a bench, a headphones wait).
        for (int i = 0; i < 600 && world.loop->hasPending(); ++i) {
            bool answered = true;
            for (const auto& r : requests) answered = answered && !r.replies->empty();
            if (answered) break;
            world.loop->advanceBy(std::chrono::milliseconds(500));
        }
        for (const Request& r : requests) {
            FUZZ_CHECK(r.replies->size() == 1, "a request did not get exactly one reply");
            const Message& reply = r.replies->front();
            FUZZ_CHECK(!reply.isRequest(), "a request was answered with a request");
            FUZZ_CHECK(tryEncode(Envelope{r.id, reply}).has_value(), "a reply cannot be encoded");
        }
        world.settle();
        // The wait stops at the first replies, so a second one from work still pending would show
        // only here.
        for (const Request& r : requests) FUZZ_CHECK(r.replies->size() == 1, "a request was answered twice");
    }

    setLogSink(previous);
    for (const auto& line : *lines) {
        if (!cleanLine(line)) std::fprintf(stderr, "unclean log line: %s\n", line.c_str());
        FUZZ_CHECK(cleanLine(line), "a log line holds a control character or bad UTF-8");
    }
    return 0;
}
