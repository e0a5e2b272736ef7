// Sample demo content and a manual-loop harness for the demo helper tests.
#pragma once

#include "phone/DemoHelper.h"
#include "runtime/ManualLoop.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brevanto::fixtures {

// Tests depend on the order of these lists. Track and shortcut ids carry the index ("demo-0" is
// the first), outputs are numbered from 1, and the first output is the default at the start. That
// one is "bltn", so volume and mute exist; an "hdmi" output in its place has neither.
inline DemoContent sampleContent() {
  return DemoContent(
      {
          {"Harbour Lights", "Mira Vale", "Night Ferry", 200},
          {"Paper Moons", "Mira Vale", "Night Ferry", 180},
          {"Slow Orbit", "The Quiet Hours", "Atlas", 240},
          {"Glass Rivers", "The Quiet Hours", "Atlas", 210},
          {"Tidewater", "Ola Brenn", "Coastal", 195},
      },
      {{"MacBook Pro Speakers", "bltn"}, {"Sofa Headphones", "blue"}, {"Living Room TV", "hdmi"}},
      "MacBook Pro Microphone", {"Focus Mode", "Morning Lights"}, {"Office Display", "Laptop"},
      {"Inbox", "Weekend Reading", "Sketches", "Routes", "Invoices"});
}

// A demo helper on virtual time that records every push.
struct DemoHarness {
  // The constructor does not call start(), so no track end is scheduled until a test does so. The
  // fixed seed makes shuffled runs repeatable.
  explicit DemoHarness(DemoContent content = sampleContent(), double startPosition = 0,
                       DemoHelper::Random random = DemoHelper::seededRandom(7))
      : loop(ManualLoop::create()) {
    demo = DemoHelper::create(
        loop, std::move(content), [this](const Message& m) { pushes.push_back(m); }, startPosition,
        std::move(random));
  }

  // The push callback holds this harness's address, so a copy's helper would still record into the
  // original. Deleting the copy operations also rules out moves.
  DemoHarness(const DemoHarness&) = delete;
  DemoHarness& operator=(const DemoHarness&) = delete;

  Message ask(const Message& request) { return demo->handle(request); }

  template <class Case>
  Case askFor(const Message& request) {
    Message reply = ask(request);
    // The pointer leads into the local reply, so the case is returned by value.
    const Case* value = reply.get<Case>();
    if (!value) throw std::runtime_error("unexpected reply " + std::string(reply.name()));
    return *value;
  }

  AudioState audio() { return askFor<msg::audio>(msg::audioGet{}).value; }
  CallState call() { return askFor<msg::call>(msg::callGet{}).value; }
  NowPlaying playing() { return *askFor<msg::nowPlaying>(msg::nowPlayingGet{}).value; }
  WindowSnapshot windows() { return askFor<msg::windows>(msg::windowsGet{}).value; }
  std::vector<SwitchState> switches() { return askFor<msg::switches>(msg::switchesGet{}).value; }

  Message command(PlayerCommand c) { return ask(msg::player{Player::music, std::move(c)}); }

  std::shared_ptr<ManualLoop> loop;
  std::vector<Message> pushes;
  // Declared last and so destroyed first: pushes still exists while the harness gives up its
  // helper.
  std::shared_ptr<DemoHelper> demo;
};

inline Message doneReply() { return msg::done{0}; }
inline Message failureReply(std::string text) { return msg::failure{std::move(text)}; }

// One instance of every case, in declaration order; defaults that would only reach an error
// branch get values the demo accepts.
template <std::size_t... I>
std::vector<Message> everyCase(std::index_sequence<I...>) {
    return {Message(std::variant_alternative_t<I, Message::Variant>{})...};
}
inline std::vector<Message> everyCase() {
    // The count comes from the variant, so a newly added message case joins the list without an
    // edit here.
    auto all = everyCase(std::make_index_sequence<std::variant_size_v<Message::Variant>>{});
    for (auto& m : all) {
        // Output ids start at 1, and 0 is refused as unknown. Each replacement in this loop keeps
        // the message's case, so no later check matches by accident.
        if (m.is<msg::outputSet>()) m = msg::outputSet{2};
        if (m.is<msg::windowPlace>()) m = msg::windowPlace{{103, 3}, Placement::left};
        if (m.is<msg::windowsArrange>())
            m = msg::windowsArrange{{ArrangedWindow{"com.zentrovia.pavik", std::nullopt, {100, 100, 800, 600}, false}}};
        if (m.is<msg::volumeSet>()) m = msg::volumeSet{0.4f};
        if (m.is<msg::desktopShow>()) m = msg::desktopShow{true};
        if (m.is<msg::switchSet>()) m = msg::switchSet{MacSwitch::darkMode, true};
    }
    return all;
}

}  // namespace brevanto::fixtures
