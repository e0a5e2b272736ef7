/*
 * Implements the parts of Message that must visit its variant, and the entry points that turn
 * envelopes and messages into JSON and back. The entry points forward to the codec templates, for
 * which the envelope supplies two hand-written readers: one looks members up by name and throws a
 * located error, the other walks the text in a fixed order and returns false. The compile-time
 * checks tie the case list to its expected request count and to moves that cannot throw.
 */
#include "wire/Message.h"

namespace brevanto {

namespace {

template <class V>
struct RequestCount;
template <class... Cases>
struct RequestCount<std::variant<Cases...>> {
  // Adds 1 per request case: cases 1 to 41 and bench give 42, since report, case 42, is a helper
  // case.
  static constexpr int value = ((Cases::direction == Direction::request ? 1 : 0) + ...);
};
static_assert(RequestCount<Message::Variant>::value == 42);

static_assert(std::is_nothrow_move_constructible_v<Message::Variant> && std::is_nothrow_move_assignable_v<Message::Variant>);

}  // namespace

Message::Message(Variant v) : value(std::move(v)) {}
Message::Message(const Message&) = default;
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;
bool Message::operator==(const Message&) const = default;

std::string_view Message::name() const {
  // The spelled-out return type gives every case the same result type, which std::visit requires.
  return std::visit([](const auto& c) -> std::string_view { return c.tag; }, value);
}

bool Message::isRequest() const {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::direction == Direction::request; }, value);
}

std::string encodeEnvelope(const Envelope& envelope) { return codec::encode(envelope); }

std::optional<std::string> tryEncode(const Envelope& envelope) noexcept { return codec::tryEncode(envelope); }

Envelope decodeEnvelope(std::string_view json) { return codec::decode<Envelope>(json); }

std::optional<Envelope> tryDecodeEnvelope(std::string_view json) noexcept {
  return codec::tryDecode<Envelope>(json);
}

std::string encodeMessage(const Message& message) { return codec::encode(message); }

Message decodeMessage(std::string_view json) { return codec::decode<Message>(json); }

}  // namespace brevanto

namespace brevanto::codec {

void Codec<Envelope>::write(JsonWriter& w, const Envelope& e) {
  w.beginObject();
  // The id must go first, because the text reader below accepts no other order.
  w.key("id");
  w.writeUInt(e.id);
  w.key("message");
  // The path entry lets an encoding error inside the payload be located under "message".
  w.pushPath("message");
  Codec<Message>::write(w, e.message);
  w.popPath();
  w.endObject();
}

// `id` is read before `message`; both are required and neither may be null.
Envelope Codec<Envelope>::read(JsonValue j, const CodingPath& p) {
  requireObject(j, p);
  auto id = j.member("id");
  if (!id) throwKeyNotFound("id", p);
  if (id->isNull()) throwValueNotFound("id", CodingPath(p, "id"));
  const std::uint32_t value = readUInt32(*id, CodingPath(p, "id"));
  auto message = j.member("message");
  if (!message) throwKeyNotFound("message", p);
  if (message->isNull()) throwValueNotFound("message", CodingPath(p, "message"));
  return Envelope{value, Codec<Message>::read(*message, CodingPath(p, "message"))};
}

// Variant{} holds the first case, a hello with empty texts, as a starting value to overwrite.
Envelope detail::TextCodec<Envelope>::blank() { return Envelope{0, Message(Message::Variant{})}; }

// `id` and then `message`, as written.
bool detail::TextCodec<Envelope>::read(TextReader& r, Envelope& out) {
  std::string_view key;
  if (!r.take('{') || !r.key(key) || key != "id" || !readText(r, out.id)) return false;
  if (!r.take(',') || !r.key(key) || key != "message" || !readText(r, out.message)) return false;
  // A further member after the message fails here, because the brace must come next.
  return r.take('}');
}

}  // namespace brevanto::codec
