/*
 * Exercises the JSON layer from both ends: strict readers that take one parsed value, a writer
 * that produces text, and the record and union codecs built on them. Reader tests parse a text
 * with JsonDocument and hand its root to a codec read function with an empty CodingPath, while
 * number tests send the writer's text back through those same readers. Most tests are tables, and
 * small helpers turn a thrown DecodeError into a bool or a returned object so that one row can be
 * compared with its expectation. No state is shared between tests, so they can run in any order.
 */
#include "wire/Codec.h"
#include "wire/MacControl.h"
#include "wire/Message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace brevanto {
namespace {

using codec::CodingPath;
using codec::DecodeError;
using codec::JsonDocument;
using codec::JsonValue;

// Runs one strict reader on the JSON text; true when it accepts it.
template <class Reader>
bool accepts(Reader read, const std::string& json) {
  // Parsing stays outside the try block, so a text that is not JSON ends the test with an
  // exception instead of passing for a refusal by the reader. Rows that expect false must
  // therefore still be well-formed JSON. The document is a named local, so it outlives the read.
  const JsonDocument doc = JsonDocument::parse(json);
  try {
    // The value read is dropped here; whether the call throws is the whole answer.
    read(doc.root(), CodingPath());
    return true;
  } catch (const DecodeError&) {
    return false;
  }
}

// The json member holds complete JSON text, so a string value carries its own quotes: "\"1\"" is
// the string 1, while "1" is the number.
struct ReaderCase {
  const char* reader;
  const char* json;
  bool ok;
};

// Picks the reader by name so that the table can stay plain data. "Int" means the 64-bit reader. A
// name without a branch records a failure before returning false, so a misspelt row that expects
// false cannot pass unnoticed.
bool runReader(const std::string& reader, const std::string& json) {
  if (reader == "UInt32") return accepts(codec::readUInt32, json);
  if (reader == "Int32") return accepts(codec::readInt32, json);
  if (reader == "Int") return accepts(codec::readInt64, json);
  if (reader == "Float") return accepts(codec::readFloat, json);
  if (reader == "Double") return accepts(codec::readDouble, json);
  if (reader == "Bool") return accepts(codec::readBool, json);
  if (reader == "String") return accepts(codec::readString, json);
  if (reader == "Data") return accepts(codec::readBytes, json);
  if (reader == "MacSwitch") return accepts(codec::Codec<MacSwitch>::read, json);
  ADD_FAILURE() << "unknown reader " << reader;
  return false;
}

TEST(StrictReaders, AcceptOnlyWhatTheTypeAllows) {
  // Numbers are judged by value, not by spelling: 1.0 and 1e2 are whole and fit UInt32, 1.5 is
  // not. Range rows come in pairs around a limit, such as 4294967295 (2^32 - 1) accepted and
  // 4294967296 refused. Base64 must have its full padding and the standard alphabet, so "QQ=="
  // passes while "QQ" and "-_8=" fail. In the row with \\n the JSON escape puts a real newline
  // into the decoded string.
  const ReaderCase cases[] = {
      {"UInt32", "0", true},
      {"UInt32", "4294967295", true},
      {"UInt32", "4294967296", false},
      {"UInt32", "-1", false},
      {"UInt32", "1.5", false},
      {"UInt32", "1.0", true},
      {"UInt32", "1e2", true},
      {"UInt32", "-0.0", true},
      {"UInt32", "4294967296.0", false},
      {"UInt32", "\"1\"", false},
      {"UInt32", "true", false},
      {"UInt32", "null", false},
      {"Int32", "2147483647", true},
      {"Int32", "-2147483648", true},
      {"Int32", "2147483648", false},
      {"Int32", "-2147483649", false},
      {"Int", "9223372036854775807", true},
      {"Int", "-9223372036854775808", true},
      {"Int", "9223372036854775808", false},
      {"Int", "9223372036854775808.0", false},  // 2^63 as a double
      {"Int", "18446744073709551616", false},   // beyond 64 bits: a double
      {"Int", "-9223372036854775809", false},   // below the minimum, rounds to it as a double
      {"Int", "-9223372036854776832", false},   // the last literal that rounds to it
      {"Int", "-9223372036854774784.0", true},  // the next double above it
      {"Int", "-5", true},
      {"Int", "0.5", false},
      {"Float", "1", true},
      {"Float", "0.62", true},
      {"Float", "-3.4028235e38", true},
      {"Float", "3.4028235e+38", true},  // FLT_MAX's own text reads back a little larger
      {"Float", "3.5e38", false},
      {"Float", "-3.5e38", false},
      {"Float", "1e-50", true},
      {"Float", "\"1\"", false},
      {"Double", "42", true},
      {"Double", "-42", true},
      {"Double", "1e308", true},
      {"Double", "true", false},
      {"Bool", "true", true},
      {"Bool", "false", true},
      {"Bool", "1", false},
      {"Bool", "\"true\"", false},
      {"Bool", "null", false},
      {"String", "\"\"", true},
      {"String", "1", false},
      {"String", "[]", false},
      {"Data", "\"QQ==\"", true},
      {"Data", "\"\"", true},
      {"Data", "\"QUJD\"", true},
      {"Data", "\"QUI=\"", true},
      {"Data", "\"QQ\"", false},
      {"Data", "\"Q===\"", false},
      {"Data", "\"QQ=A\"", false},
      {"Data", "\"=QQQ\"", false},
      {"Data", "\"QQ==QUJD\"", false},
      {"Data", "\"QU JD\"", false},
      {"Data", "\"QUJD\\n\"", false},
      {"Data", "\"-_8=\"", false},
      {"Data", "1", false},
      {"MacSwitch", "\"darkMode\"", true},
      {"MacSwitch", "\"displayOff\"", true},
      {"MacSwitch", "\"Darkmode\"", false},
      {"MacSwitch", "\"DarkMode\"", false},
      {"MacSwitch", "\"darkMode \"", false},
      {"MacSwitch", "0", false},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one run lists all the rows that disagree.
    EXPECT_EQ(runReader(c.reader, c.json), c.ok) << c.reader << " " << c.json;
  }
}

// The table above shows only that a number is accepted; here the converted result is compared too.
TEST(StrictReaders, IntegralFloatsGiveTheirValue) {
  const JsonDocument a = JsonDocument::parse("1e2");
  EXPECT_EQ(codec::readUInt32(a.root(), CodingPath()), 100u);
  const JsonDocument b = JsonDocument::parse("-9223372036854775808");
  EXPECT_EQ(codec::readInt64(b.root(), CodingPath()), std::numeric_limits<std::int64_t>::min());
  // As a double this text lies slightly above FLT_MAX, so a bare comparison with FLT_MAX would
  // refuse it. It still has to be accepted and rounded down to FLT_MAX, not to infinity.
  const JsonDocument c = JsonDocument::parse("3.4028235e+38");
  EXPECT_EQ(codec::readFloat(c.root(), CodingPath()), FLT_MAX);
}

TEST(StrictReaders, TextThatIsNotJsonIsDataCorrupted) {
  // Among the rows are an empty text, number spellings JSON forbids, text after a complete value,
  // a number too large for a double, a raw control character inside a string, a byte that is not
  // UTF-8 and half of a surrogate pair. They must all surface as DecodeError, since another
  // exception type would escape the catch below.
  for (const char* text : {"", "01", "+1", ".5", "NaN", "{} x", "1e400", "{\"a\":\"\x01\"}", "\"\xff\"",
                           "\"\\ud800\""}) {
    try {
      JsonDocument::parse(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.kind, DecodeError::Kind::dataCorrupted);
    }
  }
}

TEST(StrictReaders, NestingIsLimitedBeforeParsing) {
  // Builds depth opening brackets, the inner text and depth closing brackets: nested(2) gives
  // "[[]]".
  auto nested = [](std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  const std::size_t limit = JsonDocument::kMaximumNesting;
  struct Case {
    std::string text;
    bool ok;
  };
  // Objects and arrays count towards the same limit, so an object around limit - 1 arrays is just
  // allowed and one more array is too deep. In the string row, a scanner that took the escaped
  // quote for the end of the string would go on to count the hundred braces after it.
  const Case cases[] = {
      {nested(limit), true},
      {nested(limit + 1), false},
      {"{\"a\":" + nested(limit - 1) + "}", true},
      {"{\"a\":" + nested(limit) + "}", false},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
      // A frame's worth of brackets is refused.
      {std::string(16 * 1024 * 1024, '['), false},
  };
  for (const auto& c : cases) {
    // Cleared only in the catch block, so a row counts as parsed when no DecodeError arrives.
    bool parsed = true;
    try {
      JsonDocument::parse(c.text);
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.kind, DecodeError::Kind::dataCorrupted);
      parsed = false;
    }
    // The text is cut to 80 characters because one row is 16 MiB long.
    EXPECT_EQ(parsed, c.ok) << c.text.substr(0, 80);
  }
  // The envelope entry point has to answer the same input with an empty result, not with an
  // exception or an exhausted stack.
  EXPECT_FALSE(tryDecodeEnvelope(std::string(16 * 1024 * 1024, '[')));
}

TEST(Base64, KnownVectorsAndRoundTrip) {
  // Lengths 0 to 6 cover each remainder modulo 3: one byte left over gives "==", two give "=",
  // none gives no padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    const std::string p(plain);
    const codec::Bytes bytes(p.begin(), p.end());
    EXPECT_EQ(codec::base64Encode(bytes), encoded);
    EXPECT_EQ(codec::base64Decode(encoded), bytes);
  }
  codec::Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Prefix lengths run 0, 37, 74 and so on up to 222. As 37 leaves remainder 1 when divided by 3,
  // successive lengths go through all three padding forms, now with zero bytes and values above
  // 127 in the data.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    codec::Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(codec::base64Decode(codec::base64Encode(part)), part);
  }
  // 32 bytes make 11 groups of up to three, and 11 times 4 characters is 44, padding included.
  EXPECT_EQ(codec::base64Encode(codec::Bytes(32, 0xAB)).size(), 44u);
}

// Uses a fresh writer for each string, so the returned text is that one JSON string with its
// quotes.
std::string writeString(std::string_view s) {
  codec::JsonWriter w;
  w.writeString(s);
  return w.take();
}

TEST(JsonWriter, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "\"a\\/b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x1f", 2), "\"\\u0000\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(writeString(in), out);
}

TEST(JsonWriter, ReplacesInvalidUtf8AndNeverRefusesIt) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence that starts validly and breaks off costs one replacement, so F0 9F 98 gives one.
  // Where the second byte is already impossible after the first, each byte is replaced by itself:
  // E0 80 80 gives three.
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", fffd},
      {"a\xC3", "a" + fffd},                       // truncated at the end
      {"\xC3(", fffd + "("},                       // truncated before ASCII
      {"\xC0\xAF", fffd + fffd},                   // overlong '/'
      {"\xE0\x80\x80", fffd + fffd + fffd},        // overlong, three bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},        // a UTF-16 surrogate
      {"\xF0\x9F\x98", fffd},                      // truncated four-byte sequence: one replacement
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\x80x", fffd + "x"},                       // lone continuation byte
  };
  for (const auto& [in, out] : cases) {
    const std::string written = writeString(in);
    EXPECT_EQ(written, "\"" + out + "\"");
    // A second parser confirms that the result is valid JSON. With exceptions switched off by the
    // last argument, it reports bad text as a discarded value.
    EXPECT_FALSE(nlohmann::json::parse(written, nullptr, false).is_discarded()) << written;
  }
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    codec::JsonWriter w;
    EXPECT_THROW(w.writeFloat(f), codec::EncodeError);
    // The float widens to double with NaN and infinity intact. The same writer is reused, so it
    // must refuse again after having thrown once.
    EXPECT_THROW(w.writeDouble(f), codec::EncodeError);
  }
}

// What a JSON reader makes of a written float: parse, then the strict Float reader.
float readBack(const std::string& text) {
  const JsonDocument doc = JsonDocument::parse(text);
  return codec::readFloat(doc.root(), CodingPath());
}

// Pins the exact spelling: few digits where they suffice, no decimal point for whole values, and
// an exponent with its sign for large ones.
TEST(JsonWriter, FloatTexts) {
  EXPECT_EQ(codec::floatText(0.62f), "0.62");
  EXPECT_EQ(codec::floatText(0.25f), "0.25");
  EXPECT_EQ(codec::floatText(1.0f), "1");
  EXPECT_EQ(codec::floatText(FLT_MAX), "3.4028235e+38");
  // The two floats whose shortest text narrows to the neighbour when read through a double.
  for (float f : {7.038531e-26f, -7.038531e-26f}) {
    // Bits are compared, since a result one step away would print almost the same digits.
    const std::string text = codec::floatText(f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(readBack(text)), std::bit_cast<std::uint32_t>(f)) << text;
  }
  // More digits than the seven of the literal are needed here: parsed as a double, this text lies
  // close enough to the float for narrowing to return it.
  EXPECT_EQ(codec::floatText(7.038531e-26f), "7.038530691851209e-26");
  EXPECT_EQ(codec::floatText(-0.0f), "-0.0");
  // -0.0f == 0.0f is true, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(readBack(codec::floatText(-0.0f))));
}

TEST(JsonWriter, FloatsReadBackBitExact) {
  // A spread of bit patterns over all finite floats, both signs, denormals included.
  int checked = 0;
  // The counter has 64 bits because a 32-bit one would wrap before reaching 2^32 and loop forever.
  // The odd step changes the low mantissa bits along with the exponent, and gives about 65,550
  // patterns.
  for (std::uint64_t bits = 1; bits < (1ull << 32); bits += 65521) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(f)) continue;
    const std::string text = codec::floatText(f);
    // ASSERT stops at the first mismatch, so a general error does not print tens of thousands of
    // lines.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(readBack(text)), std::bit_cast<std::uint32_t>(f)) << text;
    ++checked;
  }
  // Infinities and NaNs take up 1/256 of the patterns, roughly 256 here. A much lower count would
  // mean that the loop had skipped values it should test.
  EXPECT_GT(checked, 60000);
  // 16777216 is 2^24, where floats stop holding each integer; the literal 16777217.0f already
  // rounds to it at compile time. Likewise 1e-45f is the smallest denormal.
  for (float f : {FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_EPSILON, 16777216.0f, 16777217.0f, 1e-45f}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(readBack(codec::floatText(f))), std::bit_cast<std::uint32_t>(f));
  }
}

TEST(JsonWriter, DoublesReadBackExactly) {
  // Includes the smallest denormal and the largest finite double. Plain equality suffices because
  // no NaN or negative zero is in the list.
  for (double d : {1712345678.123456, 0.1, 1e-300, 5e-324, 1.7976931348623157e308, -2.5, 42.0}) {
    const JsonDocument doc = JsonDocument::parse(codec::doubleText(d));
    EXPECT_EQ(codec::readDouble(doc.root(), CodingPath()), d);
  }
  EXPECT_EQ(codec::doubleText(42.0), "42");
}

// The record and union machinery as other modules use it.
struct Stored {
  std::string id;
  codec::Bytes key;
  double at = 0;
  std::optional<std::string> note;
  bool operator==(const Stored&) const = default;
  // The codec learns a record from this tuple alone: JSON key and member pointer, in the order
  // they are written. A member left out of it would be neither written nor read, though operator==
  // would still compare it.
  static constexpr auto fields() {
    return std::tuple{codec::field("id", &Stored::id), codec::field("key", &Stored::key),
                      codec::field("at", &Stored::at), codec::field("note", &Stored::note)};
  }
};

// A union is a struct with a Variant alias and a value member. The tag of the active alternative
// becomes the single JSON key and its fields() the object beneath.
struct Talk {
  struct hi {
    static constexpr std::string_view tag = "hi";
    std::string who;
    static constexpr auto fields() { return std::tuple{codec::field("who", &hi::who)}; }
    bool operator==(const hi&) const = default;
  };
  struct bye {
    static constexpr std::string_view tag = "bye";
    // An empty tuple still yields an object, so this case is written as {"bye":{}}.
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const bye&) const = default;
  };
  using Variant = std::variant<hi, bye>;
  Variant value;
  bool operator==(const Talk&) const = default;
};

// Returns the caught error so that its kind and path can be checked. If nothing was thrown, the
// recorded failure decides the test, and the placeholder error only lets the caller carry on.
DecodeError decodeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const DecodeError& e) {
    return e;
  }
  ADD_FAILURE() << "decoded";
  return DecodeError(DecodeError::Kind::dataCorrupted, "", "");
}

TEST(RecordCodec, WritesDeclaredOrderAndLeavesOutAbsentOptionals) {
  const Stored s{"a/1", {1, 2, 3}, 1.5, std::nullopt};
  // The absent note is left out, not written as null.
  EXPECT_EQ(codec::encode(s), R"({"id":"a\/1","key":"AQID","at":1.5})");
  EXPECT_EQ(codec::decode<Stored>(codec::encode(s)), s);
  Stored withNote = s;
  withNote.note = "x";
  EXPECT_EQ(codec::decode<Stored>(codec::encode(withNote)), withNote);
}

TEST(RecordCodec, ReadingRules) {
  // Keys may come in any order, an unknown key is ignored, null in an optional reads as absent,
  // and the integer 2 fits a double field.
  EXPECT_EQ(codec::decode<Stored>(R"({"at":2,"key":"","id":"x","note":null,"other":[1]})"),
            (Stored{"x", {}, 2.0, std::nullopt}));
  auto missing = decodeError([] { codec::decode<Stored>(R"({"id":"x","at":2})"); });
  EXPECT_EQ(missing.kind, DecodeError::Kind::keyNotFound);
  // Null in a required field is reported differently from a missing key, which gives keyNotFound
  // above.
  auto null = decodeError([] { codec::decode<Stored>(R"({"id":null,"key":"","at":2})"); });
  EXPECT_EQ(null.kind, DecodeError::Kind::valueNotFound);
  // Being optional excuses absence and null, not a value of the wrong type.
  auto wrongOptional = decodeError([] { codec::decode<Stored>(R"({"id":"x","key":"","at":2,"note":5})"); });
  EXPECT_EQ(wrongOptional.kind, DecodeError::Kind::typeMismatch);
  EXPECT_EQ(wrongOptional.codingPath, "note");
  // The value is a string as required, so the fault is its content: dataCorrupted, not
  // typeMismatch.
  auto badBase64 = decodeError([] { codec::decode<Stored>(R"({"id":"x","key":"QQ","at":2})"); });
  EXPECT_EQ(badBase64.kind, DecodeError::Kind::dataCorrupted);
  EXPECT_FALSE(codec::tryDecode<Stored>("[]"));
  Stored nan{"x", {}, std::nan(""), std::nullopt};
  // The NaN makes the whole record unencodable, and tryEncode answers with an empty result.
  EXPECT_FALSE(codec::tryEncode(nan));
}

TEST(UnionCodec, OneKeyForm) {
  EXPECT_EQ(codec::encode(Talk{Talk::bye{}}), R"({"bye":{}})");
  EXPECT_EQ(codec::encode(Talk{Talk::hi{"me"}}), R"({"hi":{"who":"me"}})");
  // Only known tags count towards the one key allowed, so "x" does not disturb "hi".
  EXPECT_EQ(codec::decode<Talk>(R"({"x":1,"hi":{"who":"me","y":2}})"), Talk{Talk::hi{"me"}});
  // No key, two known keys and a wrongly cased key give the same error; "Bye" is unknown, which
  // leaves a count of zero.
  for (const char* text : {"{}", R"({"hi":{"who":"a"},"bye":{}})", R"({"Bye":{}})"}) {
    auto e = decodeError([&] { codec::decode<Talk>(text); });
    EXPECT_EQ(e.kind, DecodeError::Kind::typeMismatch) << text;
    EXPECT_EQ(e.text, "Invalid number of keys found, expected one.") << text;
  }
  // The payload must be an object even for a case without fields, and "hi" also needs its who.
  for (const char* text : {R"({"bye":null})", R"({"bye":[]})", R"({"bye":true})", R"({"hi":{}})", "[]"}) {
    EXPECT_FALSE(codec::tryDecode<Talk>(text)) << text;
  }
  EXPECT_EQ(codec::caseNames<Talk>().size(), 2u);
}

}  // namespace
}  // namespace brevanto
