// The fast reader and writer against references: every text is accepted or refused as nlohmann
// does and reads to the same values, and the writer's bytes equal those of a plain byte-by-byte
// writer.
#include "wire/Codec.h"
#include "wire/Message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brevanto {
namespace {

using codec::JsonDocument;
using codec::JsonValue;
using Type = JsonValue::Type;

// ---------------------------------------------------------------------------------------------
// Reader

// A canonical text of a value: integers by value whatever their sign type, doubles by their
// bits, object members sorted.
std::string canonical(const nlohmann::json& j) {
  // The leading letter keeps kinds apart that could print alike: the integer 1 gives i1, the
  // double 1.0 gives d4607182418800017408 and the string "1" gives s"1". The overload for
  // JsonValue has to build the same text letter for letter, since the tests compare the two
  // strings.
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "n";
    case nlohmann::json::value_t::boolean: return j.get<bool>() ? "t" : "f";
    case nlohmann::json::value_t::number_integer: return "i" + std::to_string(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // nlohmann parses a non-negative integer as unsigned, so 5 arrives here and still has to
      // print as i5, like a signed 5. Values above 9223372036854775807 fit no int64 and get the
      // prefix u.
      return u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? "i" + std::to_string(u)
                                                                          : "u" + std::to_string(u);
    }
    case nlohmann::json::value_t::number_float:
      // Comparing bits tells -0.0 from 0.0, which == would call equal, and shows a result that is
      // off by one unit in the last place.
      return "d" + std::to_string(std::bit_cast<std::uint64_t>(j.get<double>()));
    // Dumping escapes quotes inside the string, so a string holding commas or brackets cannot pass
    // for structure. dump() also throws on ill-formed UTF-8, so a reader that let such a string
    // through would fail the test here.
    case nlohmann::json::value_t::string: return "s" + nlohmann::json(j.get<std::string>()).dump();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& e : j) out += canonical(e) + ",";
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      for (const auto& [k, v] : j.items()) out += nlohmann::json(k).dump() + ":" + canonical(v) + ",";
      return out + "}";
    }
    default: return "?";
  }
}

// While building the text this overload also checks the ways of reaching a child against one
// another: iteration against element() and size() for arrays, iteration against member() for
// objects.
std::string canonical(JsonValue v) {
  switch (v.type()) {
    case Type::null: return "n";
    case Type::boolean: return v.boolValue() ? "t" : "f";
    case Type::signedInteger: return "i" + std::to_string(v.int64Value());
    case Type::unsignedInteger:
      return v.uint64Value() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                 ? "i" + std::to_string(v.uint64Value())
                 : "u" + std::to_string(v.uint64Value());
    case Type::floating: return "d" + std::to_string(std::bit_cast<std::uint64_t>(v.doubleValue()));
    case Type::string: return "s" + nlohmann::json(std::string(v.stringValue())).dump();
    case Type::array: {
      std::string out = "[";
      std::size_t n = 0;
      v.forEachElement([&](JsonValue e) {
        out += canonical(e) + ",";
        // n follows the iteration, so access by index must give the element the walk is on. After
        // the walk n must equal size(), which for an empty array means the callback never ran.
        EXPECT_EQ(v.element(n), e);
        ++n;
      });
      EXPECT_EQ(n, v.size());
      return out + "]";
    }
    case Type::object: {
      // Of a repeated key the last counts, as for nlohmann.
      std::map<std::string, JsonValue> last;
      // insert_or_assign overwrites, where insert would keep the first value: {"a":1,"a":2} leaves
      // a with 2.
      v.forEachMember([&](std::string_view k, JsonValue e) { last.insert_or_assign(std::string(k), e); });
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& [k, e] : last) {
        members.emplace_back(nlohmann::json(k).dump(), canonical(e));
        // Every member is found by its key, with the last value.
        auto found = v.member(k);
        EXPECT_TRUE(found && *found == e) << k;
      }
      std::sort(members.begin(), members.end());
      std::string out = "{";
      for (const auto& [k, e] : members) out += k + ":" + e + ",";
      return out + "}";
    }
  }
  return "?";
}

// Counts nested containers: a scalar is 0, [] is 1, and both [[1]] and {"a":[]} are 2. Iterating
// over an object yields its values, so one loop serves arrays and objects.
std::size_t depthOf(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& e : j) deepest = std::max(deepest, depthOf(e));
  return deepest + 1;
}

// What nlohmann makes of the text within the nesting limit, or "refused".
std::string expected(std::string_view text) {
  // The last argument turns exceptions off, so a text that cannot be parsed comes back as a
  // discarded value. The nesting limit is applied afterwards, from the finished tree, because it
  // belongs to JsonDocument and not to nlohmann.
  const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || depthOf(j) > JsonDocument::kMaximumNesting) return "refused";
  return canonical(j);
}

// The word returned for a refusal is the one expected() uses, and it cannot collide with a
// canonical text, as none of those starts with r.
std::string actual(std::string_view text) {
  try {
    const JsonDocument doc = JsonDocument::parse(text);
    return canonical(doc.root());
  } catch (const codec::DecodeError& e) {
    // The kind and the wording are checked on each refusal, so a text refused for some other
    // reason fails even when nlohmann refuses it too. An exception of another type is not caught
    // here and fails the test.
    EXPECT_EQ(e.kind, codec::DecodeError::Kind::dataCorrupted);
    EXPECT_EQ(e.text, "The given data was not valid JSON.");
    return "refused";
  }
}

// `text` with one to three random edits, made of bytes that matter to a JSON reader.
std::string mutated(std::string text, std::mt19937& random) {
  // The length is given because the list holds a zero byte: built from the pointer alone, the
  // string would end after "tfn" and lose the last nine bytes. It must be kept in step when bytes
  // are added, here 20 printable ones and 9 escaped ones.
  const std::string interesting = std::string("\"\\[]{},:0-+.eEu9 tfn\x00\x1f\x7f\x80\xbf\xc3\xed\xf0\xff", 29);
  const int edits = 1 + static_cast<int>(random() % 3);
  // The emptiness check guards the modulo below: a cut at position 0 or the erasure of a lone byte
  // leaves nothing to index, and random() % 0 is undefined.
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = random() % text.size();
    const char byte = interesting[random() % interesting.size()];
    switch (random() % 4) {
      case 0: text[at] = byte; break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 2: text.erase(at, 1); break;
      // at is below the size, so a cut removes at least the last byte and may remove everything.
      default: text.resize(at); break;
    }
  }
  return text;
}

TEST(ReaderParity, EdgeTextsReadAsNlohmannReadsThem) {
  // Some entries sit exactly on a boundary. 18446744073709551615 is the largest uint64 and the
  // next entry has to become a double. The long 1.000000000000000111... is exactly halfway between
  // 1 and the next double, so it must round to the even neighbour, 1. Texts with a zero byte are
  // built with an explicit length, or they would end at that byte.
  std::vector<std::string> texts = {
      "-0", "-0.0", "0e0", "1E+2", "1e-400", "-1e-400", "1e400", "-1e400", "1e308", "2.2250738585072011e-308",
      "4.9406564584124654e-324", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "0.1000000000000000055511151231257827",
      "1.00000000000000011102230246251565404236316680908203125", "[01]", "[-]", "[1.]", "[.1]", "[1e]", "[+1]",
      "[-01]", "[0x1]", "[Infinity]", "[NaN]", "[true,false,null]", "[tru]", "[nul]",
      "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "{}\xEF\xBB\xBF", " \t\r\n[ 1 , 2 ]\n", "\f1", "1\v", std::string("{}\0", 3),
      std::string("[\"\0\"]", 5), "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\\ud800\\ud800\"", "\"\\uD83D\\uDE00\"", "\"\\u00e9\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "\"\\x41\"", "\"\\u12\"", "\"\\uZZZZ\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc0\xaf\"",
      "\"\xef\xbf\xbf\"", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\"", "\"\x80\"", "\"\t\"", "\"\x1f\"", "\"\x7f\"",
      "{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":2,\"a\":[3]}", "{\"a\":{\"x\":1},\"a\":{\"y\":2},\"a\":null}",
      "{\"\":1,\"\":2}", "{\"ping\":{},\"ping\":[]}", "{\"a\" 1}", "{\"a\":1,}", "{,}", "{1:2}", "[1,]", "[,1]",
      "[1 2]", "{} {}", "[] x", "", " ", "[", "]", "{\"a\":", "\"abc", "nul", "truefalse",
  };
  // Objects with many keys, some repeated far apart.
  std::string wide = "{";
  // i % 70 gives 70 distinct keys, of which k0 to k29 come twice: k5 is first 5 and later 75. The
  // comma left after the last round is used up by the closing k0, which then appears a third time
  // and must read as "last".
  for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i % 70) + "\":" + std::to_string(i) + ",";
  wide += "\"k0\":\"last\"}";
  texts.push_back(wide);
  // Depth around the limit, in arrays and objects, small and large texts.
  const std::size_t limit = JsonDocument::kMaximumNesting;
  // The three depths pin the limit from both sides: the first two have to be accepted and limit +
  // 1 refused, which expected() decides with depthOf().
  for (std::size_t depth : {limit - 1, limit, limit + 1}) {
    texts.push_back(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    texts.push_back(objects);
    // The outer array counts as one level, so depth - 1 inner brackets bring the total back to
    // depth. The string of 100 KiB in front makes the text large without adding nesting.
    texts.push_back("[\"" + std::string(100 * 1024, 'x') + "\"," + std::string(depth - 1, '[') +
                    std::string(depth - 1, ']') + "]");
    // A refusal early in the text, then the depth.
    texts.push_back("[18446744073709551616," + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "]");
  }
  for (const auto& text : texts) {
    // The failure message is dumped as ASCII with ill-formed bytes replaced. With the default
    // handler dump() would throw on such a text and hide which one failed.
    EXPECT_EQ(actual(text), expected(text)) << nlohmann::json(text).dump(-1, ' ', true,
                                                                         nlohmann::json::error_handler_t::replace);
  }
}

// An empty view that points nowhere (a default one, or from an empty store) is refused like "".
TEST(ReaderParity, AnEmptyViewWithNoDataIsRefused) {
  EXPECT_EQ(actual(std::string_view{}), "refused");
}

// Small changes to real messages: bytes replaced, inserted, removed, the text cut.
TEST(ReaderParity, MutatedMessagesReadAsNlohmannReadsThem) {
  WindowSnapshot windows;
  windows.displays = {{1, "Built-in", {0, 0, 1440, 900}, {0, 25, 1440, 875}, true}};
  windows.windows = {{{501, 42}, "Mail", "com.apple.mail", "Inbox \"1\"", "", {10.5, -30, 800, 6e-5}, 1, false,
                      std::nullopt}};
  // The seeds mix forms for the edits to land in: escaped quotes, negative, fractional and
  // exponent numbers, Base64, the largest 32-bit id, and a handwritten text with the smallest
  // int64 and an extra key.
  const std::vector<std::string> seeds = {
      encodeEnvelope(Envelope{0, msg::windows{windows}}),
      encodeEnvelope(Envelope{23, msg::cover{"T/1", codec::Bytes{0xfb, 0xff, 0xbf, 1, 2, 3, 4}}}),
      encodeEnvelope(Envelope{4294967295u, msg::volumeSet{0.62f}}),
      R"({"id":-9223372036854775808,"message":{"done":{"micros":1e2}},"x":[true,null,"\u00e9"]})",
  };
  // A fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = mutated(seeds[random() % seeds.size()], random);
    // ASSERT rather than EXPECT stops at the first mismatch, which keeps one fault from printing
    // thousands of messages.
    ASSERT_EQ(actual(text), expected(text)) << nlohmann::json(text).dump(-1, ' ', true,
                                                                         nlohmann::json::error_handler_t::replace);
  }
}

// The quick text reader accepts only what the document path accepts, with the same value.
void expectQuickAgreesWithDocument(const std::string& text) {
  const std::optional<Envelope> quick = codec::detail::readWholeText<Envelope>(text);
  // No result is not a refusal: it means the text is left to the document path, so there is
  // nothing to compare. The check therefore runs one way, and how much the quick reader must
  // accept is pinned by the tests that demand a result.
  if (!quick) return;
  try {
    const JsonDocument doc = JsonDocument::parse(text);
    EXPECT_EQ(*quick, codec::Codec<Envelope>::read(doc.root(), codec::CodingPath())) << text;
  } catch (const codec::DecodeError& e) {
    // Either step above can throw, the parse for a text that is not JSON or the Codec read for
    // JSON that is no Envelope. The quick reader has to stand aside for both.
    ADD_FAILURE() << "the quick reader accepted what the document refuses (" << e.text << "): " << text;
  }
}

TEST(QuickReader, ReadsWrittenMessagesAndAgreesOnMutations) {
  WindowSnapshot windows;
  windows.displays = {{1, "Built-in", {-1920.5, 0, 1440, 900}, {0, 25, 1440, 875}, true}};
  windows.windows = {{{501, 42}, "Mail", "com.apple.mail", "Inbox \"1\" — a/b\n", "", {10.5, -30, 800, 6e-5}, 1,
                      false, std::nullopt}};
  const std::vector<Envelope> envelopes = {
      Envelope{0, msg::windows{windows}},
      Envelope{23, msg::cover{"T/1", codec::Bytes{0xfb, 0xff, 0xbf, 1, 2, 3, 4}}},
      Envelope{4294967295u, msg::volumeSet{0.62f}},
      Envelope{7, msg::ping{}},
  };
  std::vector<std::string> seeds;
  for (const auto& e : envelopes) {
    seeds.push_back(encodeEnvelope(e));
    // What the writer writes is read quickly, whole.
    const auto quick = codec::detail::readWholeText<Envelope>(seeds.back());
    // ASSERT is needed because the next line dereferences the result.
    ASSERT_TRUE(quick) << seeds.back();
    EXPECT_EQ(*quick, e);
  }
  // Texts the quick reader leaves to the document, each for its own reason.
  for (const char* text : {
           R"({"id":1,"message":{"ping":{}},"x":1})",             // unknown key
           R"({"id":1,"id":2,"message":{"ping":{}}})",            // repeated key
           R"({"message":{"ping":{}},"id":1})",                   // other order
           R"({"id":1e0,"message":{"ping":{}}})",                 // integer written as a fraction
           R"({"id":1,"message":{"done":{"micros":null}}})",      // null for a required field
           R"({"id":1,"message":{"ping":{},"pong":{}}})",         // two cases
           "{\"id\":1,\"message\":{\"cover\":{\"trackID\":\"\\u0041\",\"data\":\"\"}}}",  // escape by code
           "\xEF\xBB\xBF{\"id\":1,\"message\":{\"ping\":{}}}",  // byte order mark
           R"({"id":1,"message":{"ping":{}}} x)",                 // text after the value
       }) {
    // The first seven texts are well-formed JSON, so an empty result here passes no judgement on
    // the text.
    EXPECT_FALSE(codec::detail::readWholeText<Envelope>(text)) << text;
  }
  std::mt19937 random(20261218);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = mutated(seeds[random() % seeds.size()], random);
    expectQuickAgreesWithDocument(text);
  }
}

TEST(QuickReader, NumbersReadAsTheDocumentReadsThem) {
  // The list holds values that are easy to round wrongly and texts that are no JSON numbers.
  // 9007199254740993 is 2^53 + 1, which no double holds, 4294967296 is one past the 32-bit range,
  // and there are digit runs of 8, 9, 18 and 19. For 00, 1. or 7e+ the document refuses, so the
  // quick reader must give no result.
  for (const char* number : {"0", "-0", "0.0", "-0.0", "1", "-1", "0.1", "0.62", "1e2", "1E-2", "-2.5e+3", "6e-5",
                             "123456789012345678", "1234567890123456789", "9007199254740993", "9007199254740993.0",
                             "0.30000000000000004", "1.7976931348623157e308", "2.2250738585072014e-308", "5e-324",
                             "1e-400", "1e400", "4294967295", "4294967296", "-2147483648", "3.4028235e+38", "1.5e22",
                             "1.5e23", "123.456e-20", "0.000001234567890123456789", "12345678", "123456789",
                             "-87654321.5", "99999999.99999999", "999999999999999999", "1000000000000000000",
                             "0.123456789012345678", "0.1234567890123456789", "0.000000000000000000001",
                             "1.000000000000000000", "12345678.1234567890", "47.5", "-0.75", "00", "01.5", "1.",
                             "1.e5", "-", "2e", "7e+"}) {
    // The same number text goes into four fields, because a number that suits one may be out of
    // range, or need other rounding, in another.
    for (const std::string& text :
         {std::string(R"({"id":)") + number + R"(,"message":{"ping":{}}})",
          std::string(R"({"id":1,"message":{"volumeSet":{"_0":)") + number + "}}}",
          std::string(R"({"id":1,"message":{"done":{"micros":)") + number + "}}}",
          std::string(R"({"id":0,"message":{"windows":{"_0":{"displays":[{"id":1,"name":"a","frame":{"x":)") +
              number +
              R"(,"y":0,"width":1,"height":1},"visibleFrame":{"x":0,"y":0,"width":1,"height":1},"isMain":true}],)"
              R"("windows":[],"accessibilityTrusted":true}}}})"}) {
      expectQuickAgreesWithDocument(text);
    }
  }
}

// Arrays of records of any length, and after one the quick reader gave up on half-way.
TEST(QuickReader, ArraysOfRecordsOfEveryLength) {
  // Values derived from i make each record distinct, so one that is swapped, repeated or left over
  // from an earlier read shows in the comparison.
  auto snapshotOf = [](std::size_t count) {
    WindowSnapshot s;
    for (std::size_t i = 0; i < count; ++i) {
      WindowInfo w;
      w.ref = {static_cast<std::int32_t>(i), static_cast<std::uint32_t>(i * 7)};
      w.app = "App " + std::to_string(i);
      w.cgTitle = "a window title long enough for the heap " + std::to_string(i);
      // Odd records get an empty axTitle and even ones keep the default, so the two alternate
      // along the array.
      if (i % 2) w.axTitle = "";
      w.frame = {i * 1.5, -2.25, 800, 600};
      s.windows.push_back(std::move(w));
    }
    s.displays.push_back({1, "Main", {0, 0, 1440, 900}, {0, 25, 1440, 875}, true});
    return Envelope{0, msg::windows{s}};
  };
  std::string halfway = encodeEnvelope(snapshotOf(5));
  // rfind searches backwards from "App 2", so it finds the "ref" key of that same record. The
  // unknown key is inserted in front of it, and the quick reader meets it with two whole records
  // already read.
  const std::size_t third = halfway.rfind("\"ref\"", halfway.find("\"App 2\""));
  halfway.insert(third, R"("unknown":[{"app":"x"}],)");
  // Up to the size of the buffer a thread keeps, one past it, and small ones after it is dropped.
  const std::size_t kept = codec::detail::kKeptGatherBytes / sizeof(WindowInfo);
  // The order of the sizes matters, since the rounds run on one thread and what one leaves behind
  // meets the next.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{40}, kept, kept + 1,
                                  std::size_t{1025}, std::size_t{0}, std::size_t{7}}) {
    const Envelope e = snapshotOf(count);
    const std::string text = encodeEnvelope(e);
    const auto quick = codec::detail::readWholeText<Envelope>(text);
    ASSERT_TRUE(quick) << count;
    EXPECT_EQ(*quick, e) << count;
    // Capacity equal to count means the vector was allocated at its final size, with no spare room
    // from growing, and that an empty array allocates nothing.
    EXPECT_EQ(std::get<msg::windows>(quick->message.value).value.windows.capacity(), count);
    // Given up on in the third element: the document reads it whole, and nothing of it is
    // left for the next array.
    EXPECT_FALSE(codec::detail::readWholeText<Envelope>(halfway));
    EXPECT_EQ(std::get<msg::windows>(decodeEnvelope(halfway).message.value).value.windows.size(), 5u);
  }
  // Records nested in records nested in arrays, and arrays of strings beside them.
  AudioState audio;
  audio.outputs = {{1, "A", "uid-a", "bltn"}, {2, "B", "uid-b", "usb"}};
  audio.inputs = {{3, "C", "uid-c", "blue"}};
  audio.musicAirPlay = MusicAirPlay{{"Kitchen", "Bedroom", ""}, 0.5f, true, std::nullopt};
  const Envelope withAudio{3, msg::audio{audio}};
  // The encoded text is a temporary that is gone after this line, so the comparison below also
  // requires the envelope to own its strings.
  const auto quick = codec::detail::readWholeText<Envelope>(encodeEnvelope(withAudio));
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, withAudio);
}

TEST(ReaderParity, DocumentsStayValidWhileOthersAreRead) {
  // This document stays alive while three others are parsed and two of them destroyed, and is read
  // only at the end. If parsing reused the storage of a live document, its canonical text would
  // change.
  const JsonDocument a = JsonDocument::parse(R"({"name":"first","n":[1,2,3]})");
  {
    const JsonDocument b = JsonDocument::parse(R"({"name":"second"})");
    const JsonDocument c = JsonDocument::parse(std::string(200 * 1024, ' ') + "\"third\"");
    EXPECT_EQ(canonical(b.root()), R"({"name":s"second",})");
    EXPECT_EQ(canonical(c.root()), R"(s"third")");
  }
  const JsonDocument d = JsonDocument::parse(R"({"name":"fourth"})");
  // In the canonical text n comes before name, although the source has them the other way round.
  EXPECT_EQ(canonical(a.root()), R"({"n":[i1,i2,i3,],"name":s"first",})");
  EXPECT_EQ(canonical(d.root()), R"({"name":s"fourth",})");
  JsonDocument moved = JsonDocument::parse("[1]");
  // Assigning over a live document must drop the old contents and leave the new root readable.
  moved = JsonDocument::parse("[2]");
  EXPECT_EQ(canonical(moved.root()), "[i2,]");
}

TEST(ReaderParity, NumberTextsInErrorsAreNlohmanns) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The message prints the parsed value and not the source spelling: 1e21 becomes 1e+21, and
  // 18446744073709551616, too large for uint64, appears as the double 1.8446744073709552e+19. A
  // double with a whole value keeps its .0.
  const Case cases[] = {
      {"4294967296", "Parsed JSON number <4294967296> does not fit in UInt32."},
      {"-1", "Parsed JSON number <-1> does not fit in UInt32."},
      {"1.5", "Parsed JSON number <1.5> does not fit in UInt32."},
      {"4294967296.0", "Parsed JSON number <4294967296.0> does not fit in UInt32."},
      {"1e21", "Parsed JSON number <1e+21> does not fit in UInt32."},
      {"18446744073709551616", "Parsed JSON number <1.8446744073709552e+19> does not fit in UInt32."},
  };
  for (const auto& c : cases) {
    const JsonDocument doc = JsonDocument::parse(c.json);
    try {
      codec::readUInt32(doc.root(), codec::CodingPath());
      // Reached only when the read returns, which for these values is itself the failure.
      ADD_FAILURE() << c.json;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.text, c.text);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writer: a plain writer that appends byte by byte, kept here as the reference.

class ReferenceWriter {
 public:
  void beginObject() {
    // beforeValue() has to run before the push: the comma it may write belongs to the enclosing
    // container, whose flag is still on top of the stack.
    beforeValue();
    out_ += '{';
    hasMembers_.push_back(false);
  }
  void endObject() {
    out_ += '}';
    // Popping brings back the parent's flag, which was already set when this container began, so
    // the parent's next member gets its comma.
    hasMembers_.pop_back();
  }
  void key(std::string_view name) {
    // Needs an open object, as back() on an empty stack is undefined. The comma goes before the
    // key, and afterKey_ then tells beforeValue() to write none between the colon and the value.
    if (hasMembers_.back()) out_ += ',';
    hasMembers_.back() = true;
    appendQuoted(name);
    out_ += ':';
    afterKey_ = true;
  }
  void beginArray() {
    beforeValue();
    out_ += '[';
    hasMembers_.push_back(false);
  }
  void endArray() {
    out_ += ']';
    hasMembers_.pop_back();
  }
  void writeString(std::string_view s) {
    beforeValue();
    appendQuoted(s);
  }
  void writeBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    // Three bytes make 24 bits, cut into four groups of six from the top. The bytes fb ff bf give
    // 62, 63, 62, 63, which is "+/+/".
    for (; i + 3 <= bytes.size(); i += 3) {
      const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
      for (int shift : {18, 12, 6, 0}) text += kAlphabet[(n >> shift) & 63];
    }
    // One byte left over gives 8 bits, filled up with four zero bits to two characters: 04 becomes
    // "BA==".
    if (bytes.size() - i == 1) {
      const std::uint32_t n = std::uint32_t(bytes[i]) << 16;
      text += kAlphabet[(n >> 18) & 63];
      text += kAlphabet[(n >> 12) & 63];
      text += "==";
    } else if (bytes.size() - i == 2) {
      // Two bytes left over give 16 bits, filled up with two zero bits to three characters: 01 02
      // becomes "AQI=".
      const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
      text += kAlphabet[(n >> 18) & 63];
      text += kAlphabet[(n >> 12) & 63];
      text += kAlphabet[(n >> 6) & 63];
      text += '=';
    }
    // Going through writeString() escapes each '/' as "\/" and calls beforeValue() exactly once. A
    // call at the top of this method as well would write a second comma in an array.
    writeString(text);
  }
  void writeBool(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
  }
  void writeInt(std::int64_t value) {
    beforeValue();
    out_ += std::to_string(value);
  }
  void writeUInt(std::uint64_t value) {
    beforeValue();
    out_ += std::to_string(value);
  }
  void writeFloat(float value) {
    beforeValue();
    // The digits of floats and doubles come from the codec's own text functions. What the
    // reference works out for itself is punctuation, escaping and Base64.
    out_ += codec::floatText(value);
  }
  void writeDouble(double value) {
    beforeValue();
    out_ += codec::doubleText(value);
  }
  std::string take() { return std::move(out_); }

 private:
  // Runs once before each value. After a key it writes nothing, in an array it writes a comma
  // except before the first element, and at the top level the stack is empty and nothing is due.
  // For [1,2] the flag is false before 1 and true before 2.
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!hasMembers_.empty()) {
      if (hasMembers_.back()) out_ += ',';
      hasMembers_.back() = true;
    }
  }
  // Copies well-formed UTF-8 unchanged and puts U+FFFD in place of broken sequences, so the output
  // is valid UTF-8 whatever bytes come in.
  void appendQuoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '/': out_ += "\\/"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default:
            if (c < 0x20) {
              out_ += "\\u00";
              out_ += kHex[c >> 4];
              out_ += kHex[c & 15];
            } else {
              out_ += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      std::size_t len = 0;
      // lo and hi bound the second byte alone. The narrower ranges shut out overlong forms after
      // E0 and F0, surrogates after ED, and values above U+10FFFF after F4. Bytes 80 to C1 and F5
      // to FF start no sequence and leave len at 0.
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      // Counts the bytes that form a valid beginning, the first included, so i moves on even for a
      // stray byte. E2 80 followed by 'a' gives good = 2, one replacement, and then the 'a'. ED A0
      // 80 stops at once, as A0 is above 9F, and its three bytes give three replacements.
      std::size_t good = 1;
      if (len != 0) {
        while (good < len && i + good < n) {
          const unsigned char b = p[i + good];
          if (b < (good == 1 ? lo : 0x80) || b > (good == 1 ? hi : 0xBF)) break;
          ++good;
        }
      }
      if (len != 0 && good == len) {
        out_.append(reinterpret_cast<const char*>(p + i), len);
      } else {
        out_ += "\xEF\xBF\xBD";
      }
      i += good;
    }
    out_ += '"';
  }

  std::string out_;
  // One entry for each open container, true once it has a member. An empty stack means the top
  // level.
  std::vector<bool> hasMembers_;
  // Set by key() and cleared by the value that follows it.
  bool afterKey_ = false;
};

// Text that exercises the escaping: every control character, the escaped ASCII characters,
// well-formed UTF-8 of every length and broken sequences.
std::string randomText(std::mt19937& random) {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p;
    // The count constructor is needed for c = 0, which as a C string would be empty.
    for (int c = 0; c < 0x20; ++c) p.emplace_back(1, static_cast<char>(c));
    for (const char* s : {"\"", "\\", "/", "\x7f", "a", "Z", " ", "plain words ", "\xC3\xA9", "\xE2\x80\x94",
                          "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xC3", "\xE2\x80", "\xF0\x9F\x98", "\x80", "\xBF",
                          "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5", "\xFF", "\xE0\x80", "\xF0\x80"}) {
      p.emplace_back(s);
    }
    return p;
  }();
  std::string out;
  const std::size_t n = random() % 24;
  for (std::size_t i = 0; i < n; ++i) {
    if (random() % 8 == 0) {
      out += static_cast<char>(random() % 256);  // any byte at all
    } else {
      // Broken pieces can meet and complete each other: "\xE2\x80" followed by "\x80" is a
      // well-formed character, so the writer must judge the joined bytes.
      out += pieces[random() % pieces.size()];
    }
  }
  return out;
}

double randomDouble(std::mt19937& random) {
  static const double limits[] = {0.0,   -0.0, DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324, -5e-324, 1e21,
                                  1e-7,  0.1,  42.0,    -2.5,     9007199254740993.0,       1712345678.123456};
  if (random() % 2) return limits[random() % std::size(limits)];
  double d;
  // Draws again for infinities and NaN, which JSON cannot express. They are the patterns with all
  // exponent bits set, one in 2048 for a double.
  do {
    d = std::bit_cast<double>((std::uint64_t(random()) << 32) | random());
  } while (!std::isfinite(d));
  return d;
}

float randomFloat(std::mt19937& random) {
  // 16777217 is 2^24 + 1 and rounds to 16777216 as a float. FLT_TRUE_MIN is the smallest
  // subnormal.
  static const float limits[] = {0.0f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 7.038531e-26f, -7.038531e-26f,
                                 0.62f, 16777217.0f};
  if (random() % 2) return limits[random() % std::size(limits)];
  float f;
  do {
    f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
  } while (!std::isfinite(f));
  return f;
}

// The same random document, written through any writer.
template <class Writer>
void writeValue(Writer& w, std::mt19937& random, int depth) {
  // From depth 4 on, picks 7 and 8 are out of reach and only scalars, strings and bytes remain, so
  // containers nest at most four deep and the recursion ends. Nothing here may draw depending on
  // the writer, or two runs from equal generators would part.
  const unsigned pick = depth >= 4 ? random() % 7 : random() % 9;
  switch (pick) {
    case 0: w.writeString(randomText(random)); break;
    case 1: w.writeBool(random() % 2); break;
    case 2: {
      static const std::int64_t limits[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max(), 2147483647, -2147483648LL};
      w.writeInt(random() % 2 ? limits[random() % std::size(limits)]
                              : static_cast<std::int64_t>((std::uint64_t(random()) << 32) | random()));
      break;
    }
    case 3:
      w.writeUInt(random() % 2 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(random()));
      break;
    case 4: w.writeFloat(randomFloat(random)); break;
    case 5: w.writeDouble(randomDouble(random)); break;
    case 6: {
      // Lengths from 0 to 299 cover the empty payload and all three remainders of division by 3.
      std::vector<std::uint8_t> bytes(random() % 300);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Bytes that give '/' and '+' in Base64 now and then.
      if (!bytes.empty() && random() % 2) bytes[0] = 0xff;
      w.writeBytes(bytes);
      break;
    }
    case 7: {
      w.beginArray();
      const unsigned n = random() % 4;
      for (unsigned i = 0; i < n; ++i) writeValue(w, random, depth + 1);
      w.endArray();
      break;
    }
    default: {
      w.beginObject();
      const unsigned n = random() % 4;
      for (unsigned i = 0; i < n; ++i) {
        // Keys may be empty or repeat within one object. The writers are expected to write them as
        // given.
        w.key(randomText(random));
        writeValue(w, random, depth + 1);
      }
      w.endObject();
    }
  }
}

TEST(WriterParity, RandomDocumentsAreWrittenByteForByteAsBefore) {
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    // Two generators with the same seed, one for each writer, make both runs produce the same
    // document. Sharing one would give the second writer a different document.
    std::mt19937 a(seed), b(seed);
    codec::JsonWriter fast;
    ReferenceWriter reference;
    writeValue(fast, a, 0);
    writeValue(reference, b, 0);
    const std::string expected = reference.take();
    ASSERT_EQ(fast.take(), expected) << "seed " << seed;
    // What the writer writes is JSON.
    ASSERT_FALSE(nlohmann::json::parse(expected, nullptr, false).is_discarded()) << "seed " << seed;
  }
}

TEST(WriterParity, EveryByteAndLongPayloads) {
  for (int c = 0; c < 256; ++c) {
    // The byte is tried alone and between ASCII letters, so a lead byte is cut off once by the end
    // of the text and once by a byte that cannot continue it.
    for (const std::string& text : {std::string(1, static_cast<char>(c)), "ab" + std::string(1, char(c)) + "cd"}) {
      codec::JsonWriter fast;
      ReferenceWriter reference;
      fast.writeString(text);
      reference.writeString(text);
      EXPECT_EQ(fast.take(), reference.take()) << c;
    }
  }
  // Payloads longer than the writer's slices, every length around a slice's end.
  std::mt19937 random(5);
  // 1536 bytes are 512 whole groups, or 2048 characters. The neighbours 1535, 1537 and 1538 leave
  // remainders of 2, 1 and 2 and so end in padding, as does 65536.
  for (std::size_t n : {1535u, 1536u, 1537u, 1538u, 4608u, 65536u}) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    codec::JsonWriter fast;
    ReferenceWriter reference;
    fast.writeBytes(bytes);
    reference.writeBytes(bytes);
    const std::string written = fast.take();
    EXPECT_EQ(written, reference.take()) << n;
    const JsonDocument doc = JsonDocument::parse(written);
    // Reading back goes through the JSON escapes as well as Base64, since each '/' of the payload
    // was written as "\/".
    EXPECT_EQ(codec::readBytes(doc.root(), codec::CodingPath()), bytes);
  }
}

TEST(Base64Parity, DecodesEveryGroupAndRefusesEveryBadCharacter) {
  // Every byte value in every position of a group, and the padded endings.
  for (int v = 0; v < 256; ++v) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u}) {
      codec::Bytes bytes(n, 0x5a);
      // The remainder picks the place of the value: v = 200 lands at index 2 of three bytes and at
      // index 0 of four. The other bytes keep the filler.
      bytes[static_cast<std::size_t>(v) % n] = static_cast<std::uint8_t>(v);
      EXPECT_EQ(codec::base64Decode(codec::base64Encode(bytes)), bytes);
    }
  }
  // A character outside the alphabet anywhere refuses the whole text, in short texts and in
  // long ones that are decoded many characters at a time.
  for (std::size_t length : {30u, 150u}) {
    const std::string good = codec::base64Encode(codec::Bytes(length, 0x42));
    for (int c = 0; c < 256; ++c) {
      // c is an int from 0 to 255, as isalnum needs; a negative char would be undefined there.
      const bool inAlphabet = std::isalnum(c) || c == '+' || c == '/';
      if (inAlphabet) continue;
      for (std::size_t at = 0; at < good.size(); ++at) {
        // An '=' in the last place turns the final group "QkJC" into "QkJ=", which has the shape
        // of a padded ending and so is no bad character there. In an earlier place it must be
        // refused.
        if (c == '=' && at == good.size() - 1) continue;  // a padded ending
        std::string bad = good;
        bad[at] = static_cast<char>(c);
        ASSERT_FALSE(codec::base64Decode(bad)) << c << " at " << at << " of " << good.size();
      }
    }
  }
  // Every length around the sizes decoded at a time, every character of the alphabet in every
  // position of a block.
  std::mt19937 random(11);
  // Starts at 0, so an empty text has to decode to no bytes and not count as a refusal.
  for (std::size_t n = 0; n <= 200; ++n) {
    codec::Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    ASSERT_EQ(codec::base64Decode(codec::base64Encode(bytes)), bytes) << n;
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t shift = 0; shift < 64; ++shift) {
    std::string text;
    // 128 characters are 32 whole groups and need no padding. Position i holds character (i +
    // shift) % 64, so over the 64 shifts each position sees the whole alphabet.
    for (std::size_t i = 0; i < 128; ++i) text += kAlphabet[(i + shift) % 64];
    const auto decoded = codec::base64Decode(text);
    ASSERT_TRUE(decoded) << shift;
    // Without padding each character carries six bits of data, so encoding again must give back
    // the same text; a character decoded to a wrong value would show up as another one.
    EXPECT_EQ(codec::base64Encode(*decoded), text) << shift;
  }
}

}  // namespace
}  // namespace brevanto
