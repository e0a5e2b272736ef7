#include "wire/Codec.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cfloat>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

namespace brevanto::codec {

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four tables, one per position in a group of four characters, each giving the character's bits
// already placed in the group's three bytes (byte k at bits 8k..8k+7); bit 24 marks a
// character outside the alphabet, so one OR of the four entries decodes and checks a group.
struct DecodeTables {
  std::uint32_t at[4][256];
};

constexpr DecodeTables makeDecodeTables() {
  DecodeTables t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) t.at[k][c] = 0x01000000u;
  }
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.at[0][c] = v << 2;
    t.at[1][c] = (v >> 4) | ((v & 0xF) << 12);
    t.at[2][c] = ((v >> 2) << 8) | ((v & 3) << 22);
    t.at[3][c] = v << 16;
  }
  return t;
}

constexpr DecodeTables kDecode = makeDecodeTables();

#if defined(__x86_64__)
// 32 characters to 24 bytes at a time with AVX2: each character's nibbles index tables that
// flag characters outside the alphabet and give the offset to its 6-bit value, then the values
// are packed. Returns the characters decoded (a multiple of 32), stopping early where fewer than
// 32 characters are left or the output has no room for a full 32-byte store; false in `ok` for
// a character outside the alphabet.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* in, std::size_t length,
                                                       std::uint8_t* out, std::size_t room, bool& ok) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                           -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  std::size_t o = 0;
  while (i + 32 <= length && o + 32 <= room) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(str, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) {
      ok = false;
      return i;
    }
    const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    str = _mm256_add_epi8(str, roll);
    const __m256i merged = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    __m256i packed = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    packed = _mm256_shuffle_epi8(packed, pack);
    packed = _mm256_permutevar8x32_epi32(packed, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), packed);
    i += 32;
    o += 24;
  }
  return i;
}

bool hasAvx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

std::uint32_t decodeGroup(const unsigned char* p) {
  return kDecode.at[0][p[0]] | kDecode.at[1][p[1]] | kDecode.at[2][p[2]] | kDecode.at[3][p[3]];
}

// Writes the Base64 text of bytes to out, each '/' as "\/" when escapeSlash is set; returns the
// end. out needs room for 8 characters per 3 bytes (or 4 without escaping).
char* base64Write(char* out, const std::uint8_t* in, std::size_t n, bool escapeSlash) {
  auto put = [&](std::uint32_t v) {
    *out = '\\';
    out += escapeSlash && v == 63;
    *out++ = kAlphabet[v];
  };
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t g = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    put(g >> 18);
    put((g >> 12) & 63);
    put((g >> 6) & 63);
    put(g & 63);
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t g = std::uint32_t(in[i]) << 16;
    put(g >> 18);
    put((g >> 12) & 63);
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    const std::uint32_t g = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
    put(g >> 18);
    put((g >> 12) & 63);
    put((g >> 6) & 63);
    *out++ = '=';
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  base64Write(out.data(), bytes.data(), bytes.size(), false);
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t padding = 0;
  if (text.back() == '=') {
    padding = 1;
    if (text[text.size() - 2] == '=') padding = 2;
  }
  const std::size_t groups = text.size() / 4;
  Bytes out((groups - 1) * 3 + (3 - padding));
  std::uint8_t* o = out.data();
  std::uint32_t invalid = 0;
  std::size_t g = 0;
#if defined(__x86_64__)
  if (hasAvx2()) {
    bool ok = true;
    const std::size_t decoded = decodeAvx2(p, (groups - 1) * 4, o, out.size(), ok);
    if (!ok) return std::nullopt;
    g = decoded / 4;
    p += decoded;
    o += decoded / 4 * 3;
  }
#endif
  for (; g + 1 < groups; ++g, p += 4, o += 3) {
    const std::uint32_t n = decodeGroup(p);
    invalid |= n;
    o[0] = static_cast<std::uint8_t>(n);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n >> 16);
  }
  // The last group: padding stands for 'A' bits; '=' anywhere else is outside the alphabet.
  unsigned char last[4] = {p[0], p[1], p[2], p[3]};
  for (std::size_t k = 4 - padding; k < 4; ++k) last[k] = 'A';
  const std::uint32_t n = decodeGroup(last);
  invalid |= n;
  if (invalid & 0xFF000000u) return std::nullopt;
  o[0] = static_cast<std::uint8_t>(n);
  if (padding < 2) o[1] = static_cast<std::uint8_t>(n >> 8);
  if (padding < 1) o[2] = static_cast<std::uint8_t>(n >> 16);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Number texts

namespace {

constexpr std::size_t kNumberBuffer = 64;

bool readsBackAsFloat(const char* begin, const char* end, float value) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(begin, end, d);
  if (ec != std::errc() || ptr != end) return false;
  return static_cast<float>(d) == value;
}

char* doubleChars(char* buf, double value) {
  if (value == 0 && std::signbit(value)) {
    std::memcpy(buf, "-0.0", 4);
    return buf + 4;
  }
  return std::to_chars(buf, buf + kNumberBuffer, value).ptr;
}

// -0 as "-0.0" so that it reads back as a float zero with its sign, not as the integer 0.
char* floatChars(char* buf, float value) {
  if (value == 0 && std::signbit(value)) return doubleChars(buf, value);
  auto [end, ec] = std::to_chars(buf, buf + kNumberBuffer, value);
  // The shortest float text is checked through a double, as JSON readers read it; for the two
  // values where narrowing that double lands on the neighbour, write the double's text instead.
  if (ec == std::errc() && readsBackAsFloat(buf, end, value)) return end;
  return doubleChars(buf, static_cast<double>(value));
}

}  // namespace

std::string floatText(float value) {
  char buf[kNumberBuffer];
  return std::string(buf, floatChars(buf, value));
}

std::string doubleText(double value) {
  char buf[kNumberBuffer];
  return std::string(buf, doubleChars(buf, value));
}

// ---------------------------------------------------------------------------------------------
// Writer

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  needsComma_ = false;
}

void JsonWriter::endObject() {
  out_ += '}';
  needsComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  if (needsComma_) out_ += ',';
  appendQuoted(name);
  out_ += ':';
  needsComma_ = false;
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  needsComma_ = false;
}

void JsonWriter::endArray() {
  out_ += ']';
  needsComma_ = true;
}

void JsonWriter::writeString(std::string_view s) {
  beforeValue();
  appendQuoted(s);
}

void JsonWriter::writeBytes(std::span<const std::uint8_t> bytes) {
  beforeValue();
  // Written in slices through a small buffer: no temporary text the size of the payload.
  constexpr std::size_t kSlice = 3 * 512;
  char buf[kSlice / 3 * 8];
  out_.reserve(out_.size() + (bytes.size() + 2) / 3 * 4 + bytes.size() / 32 + 16);
  out_ += '"';
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    out_.append(buf, base64Write(buf, bytes.data() + at, n, true));
    at += n;
  }
  out_ += '"';
}

namespace {

// Bytes copied as they are: printable ASCII other than '"', '\\' and '/'.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '/';
  return plain;
}();

// The length of the well-formed UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 and
// in `bad` how many bytes one U+FFFD replaces: the maximal valid prefix, or the lone byte.
std::size_t utf8Sequence(const unsigned char* p, std::size_t available, std::size_t& bad) {
  const unsigned char c = p[0];
  std::size_t len = 0;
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
  std::size_t good = 1;
  if (len != 0) {
    while (good < len && good < available) {
      const unsigned char b = p[good];
      const unsigned char bl = good == 1 ? lo : 0x80;
      const unsigned char bh = good == 1 ? hi : 0xBF;
      if (b < bl || b > bh) break;
      ++good;
    }
  }
  if (len != 0 && good == len) return len;
  bad = good;
  return 0;
}

}  // namespace

void JsonWriter::appendQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out_.append(s.data() + run, i - run); };
  while (i < n) {
    const unsigned char c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t len = utf8Sequence(p + i, n - i, bad)) {
        i += len;  // well-formed: stays in the run
        continue;
      }
      flush();
      out_ += "\xEF\xBF\xBD";
      i += bad;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '/': out_ += "\\/"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.append(u, sizeof u);
      }
    }
    ++i;
    run = i;
  }
  flush();
  out_ += '"';
}

void JsonWriter::writeBool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::writeInt(std::int64_t value) {
  beforeValue();
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::writeUInt(std::uint64_t value) {
  beforeValue();
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::writeFloat(float value) {
  if (!std::isfinite(value)) {
    throw EncodeError(pathText(), "Unable to encode Float." + std::string(std::isnan(value) ? "nan" : "inf") +
                                      " directly in JSON.");
  }
  beforeValue();
  char buf[kNumberBuffer];
  out_.append(buf, floatChars(buf, value));
}

void JsonWriter::writeDouble(double value) {
  if (!std::isfinite(value)) {
    throw EncodeError(pathText(), "Unable to encode Double." + std::string(std::isnan(value) ? "nan" : "inf") +
                                      " directly in JSON.");
  }
  beforeValue();
  char buf[kNumberBuffer];
  out_.append(buf, doubleChars(buf, value));
}

std::string JsonWriter::pathText() const {
  std::string out;
  for (auto c : path_) {
    if (!out.empty()) out += '.';
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

std::string CodingPath::text() const {
  if (!parent_) return {};
  std::string out = parent_->text();
  if (isIndex_) {
    out += '[';
    out += std::to_string(index_);
    out += ']';
  } else {
    if (!out.empty()) out += '.';
    out += key_;
  }
  return out;
}

std::string_view JsonValue::kindText() const {
  switch (node_->kind) {
    case Kind::null: return "null";
    case Kind::object: return "an object";
    case Kind::array: return "an array";
    case Kind::string: return "a string";
    case Kind::boolean: return "a bool";
    case Kind::signedInteger:
    case Kind::unsignedInteger:
    case Kind::floating: return "a number";
    default: return "something else";
  }
}

JsonValue JsonValue::element(std::size_t index) const {
  const detail::JsonNode* e = node_ + 1;
  for (std::size_t i = 0; i < index; ++i) e = e->next();
  return JsonValue(*e);
}

namespace {

using detail::JsonNode;
using NodeKind = JsonNode::Kind;

// Whether arrays and objects nest deeper than `limit` anywhere in `text`, brackets inside
// strings not counted. Invalid JSON may pass; the parser refuses it.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: up to the next quote that is not escaped.
      while (p < end) {
        const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!hit) return false;
        const char* quote = static_cast<const char*>(hit);
        std::size_t backslashes = 0;
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
        p = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

[[noreturn]] void throwNotJson() {
  throw DecodeError(DecodeError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
}

// Texts up to this size go to the parser unscanned: its own depth limit stops them, and what
// it allocates for them is small. Larger ones are scanned for depth first, so that a frame of
// brackets costs no more than the scan.
constexpr std::size_t kScanDepthAbove = 64 * 1024;
// Deep enough that the parser refuses only what nests deeper than kMaximumNesting.
constexpr std::size_t kParserDepth = JsonDocument::kMaximumNesting + 2;
// A parser that grew past this for one large text is not kept for the next.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

}  // namespace

struct JsonDocument::Storage {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> padded;  // the text with the parser's padding after it
  std::size_t paddedCapacity = 0;
  std::unique_ptr<JsonNode[]> nodes;
  std::size_t nodeCapacity = 0;
  std::size_t nodeCount = 0;
  // Texts the fast parser refuses are read again by nlohmann, whose verdict stands (it reads
  // integers beyond 64 bits as doubles, and skips a byte order mark).
  std::unique_ptr<nlohmann::json> fallback;

  void clear() {
    nodeCount = 0;
    fallback.reset();
  }

  void reserveNodes(std::size_t n) {
    if (n <= nodeCapacity) return;
    const std::size_t capacity = std::max(n, nodeCapacity * 2);
    auto grown = std::make_unique_for_overwrite<JsonNode[]>(capacity);
    if (nodeCount) std::memcpy(grown.get(), nodes.get(), nodeCount * sizeof(JsonNode));
    nodes = std::move(grown);
    nodeCapacity = capacity;
  }

  static JsonNode makeNode(NodeKind kind) {
    JsonNode node;
    node.kind = kind;
    node.boolean = false;
    node.length = 0;
    node.extent = 1;
    node.value.unsignedInteger = 0;
    return node;
  }

  std::size_t push(NodeKind kind) {
    reserveNodes(nodeCount + 1);
    nodes[nodeCount] = makeNode(kind);
    return nodeCount++;
  }

  static JsonNode* after(JsonNode* node) { return node + node->extent; }

  // Hides earlier copies of keys repeated in the object at `object`, so that the last wins, and
  // keeps the signatures of its keys.
  void finishObject(JsonNode* object) {
    const std::uint32_t pairs = object->length;
    JsonNode* const first = object + 1;
    JsonNode* const end = after(object);
    std::uint64_t seen = 0;
    if (pairs <= 32) {
      // Only keys with a signature seen before are compared.
      for (JsonNode* k = first; k < end; k = after(k + 1)) {
        const std::string_view key = k->string();
        const std::uint64_t sig = detail::keySignature(key);
        if (seen & sig) {
          for (JsonNode* e = first; e < k; e = after(e + 1)) {
            if (e->kind == NodeKind::string && e->string() == key) e->kind = NodeKind::hiddenKey;
          }
        }
        seen |= sig;
      }
      object->value.unsignedInteger = seen;
      return;
    }
    object->value.unsignedInteger = ~std::uint64_t{0};
    std::unordered_map<std::string_view, JsonNode*> last;
    last.reserve(pairs);
    for (JsonNode* k = first; k < end; k = after(k + 1)) {
      auto [it, inserted] = last.try_emplace(k->string(), k);
      if (!inserted) {
        it->second->kind = NodeKind::hiddenKey;
        it->second = k;
      }
    }
  }

  // The parser's tape, one word per value (two for numbers) in document order, turned into
  // nodes in one pass.
  void addTape(const simdjson::dom::document& doc) {
    const std::uint64_t* tape = doc.tape.get();
    const std::uint8_t* strings = doc.string_buf.get();
    const std::size_t end = static_cast<std::size_t>(tape[0] & simdjson::internal::JSON_VALUE_MASK);
    reserveNodes(end);  // at least one tape word per node
    JsonNode* const base = nodes.get();
    JsonNode* out = base;
    struct Open {
      JsonNode* node;
      std::uint32_t children;
    };
    Open open[JsonDocument::kMaximumNesting + 1];
    std::size_t depth = 0;
    std::uint32_t rootChildren = 0;
    auto counted = [&] {
      if (depth > 0) {
        ++open[depth - 1].children;
      } else {
        ++rootChildren;
      }
    };
    for (std::size_t i = 1; i < end;) {
      const std::uint64_t word = tape[i];
      const std::uint64_t payload = word & simdjson::internal::JSON_VALUE_MASK;
      switch (static_cast<char>(word >> 56)) {
        case '"': {
          std::uint32_t length;
          std::memcpy(&length, strings + payload, sizeof length);
          counted();
          *out = makeNode(NodeKind::string);
          out->length = length;
          out->value.text = reinterpret_cast<const char*>(strings + payload + sizeof length);
          ++out;
          ++i;
          break;
        }
        case 'l':
        case 'u':
        case 'd': {
          counted();
          const char type = static_cast<char>(word >> 56);
          *out = makeNode(type == 'l'   ? NodeKind::signedInteger
                          : type == 'u' ? NodeKind::unsignedInteger
                                        : NodeKind::floating);
          std::memcpy(&out->value, &tape[i + 1], sizeof(std::uint64_t));
          ++out;
          i += 2;
          break;
        }
        case 't':
        case 'f':
        case 'n': {
          counted();
          const char type = static_cast<char>(word >> 56);
          *out = makeNode(type == 'n' ? NodeKind::null : NodeKind::boolean);
          out->boolean = type == 't';
          ++out;
          ++i;
          break;
        }
        case '[':
        case '{': {
          counted();
          if (depth >= JsonDocument::kMaximumNesting) throwNotJson();
          *out = makeNode(static_cast<char>(word >> 56) == '[' ? NodeKind::array : NodeKind::object);
          open[depth++] = Open{out, 0};
          ++out;
          ++i;
          break;
        }
        case ']':
        case '}': {
          const Open closing = open[--depth];
          JsonNode* node = closing.node;
          node->extent = static_cast<std::uint32_t>(out - node);
          if (node->kind == NodeKind::object) {
            node->length = closing.children / 2;
            finishObject(node);
          } else {
            node->length = closing.children;
          }
          ++i;
          break;
        }
        case 'r': i = end; break;  // the closing root word
        default: throwNotJson();   // not written by this version of the parser
      }
    }
    if (depth != 0 || rootChildren != 1) throwNotJson();
    nodeCount = static_cast<std::size_t>(out - base);
  }

  void add(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::array: {
        const std::size_t at = push(NodeKind::array);
        nodes[at].length = static_cast<std::uint32_t>(j.size());
        for (const auto& child : j) add(child);
        nodes[at].extent = static_cast<std::uint32_t>(nodeCount - at);
        break;
      }
      case nlohmann::json::value_t::object: {
        // A map: keys are already unique, the last one kept.
        const std::size_t at = push(NodeKind::object);
        nodes[at].length = static_cast<std::uint32_t>(j.size());
        nodes[at].value.unsignedInteger = ~std::uint64_t{0};
        for (const auto& [name, child] : j.items()) {
          const std::size_t key = push(NodeKind::string);
          nodes[key].length = static_cast<std::uint32_t>(name.size());
          nodes[key].value.text = name.data();
          add(child);
        }
        nodes[at].extent = static_cast<std::uint32_t>(nodeCount - at);
        break;
      }
      case nlohmann::json::value_t::string: {
        const auto& text = j.get_ref<const std::string&>();
        const std::size_t at = push(NodeKind::string);
        nodes[at].length = static_cast<std::uint32_t>(text.size());
        nodes[at].value.text = text.data();
        break;
      }
      case nlohmann::json::value_t::boolean: nodes[push(NodeKind::boolean)].boolean = j.get<bool>(); break;
      case nlohmann::json::value_t::number_integer:
        nodes[push(NodeKind::signedInteger)].value.integer = j.get_ref<const nlohmann::json::number_integer_t&>();
        break;
      case nlohmann::json::value_t::number_unsigned:
        nodes[push(NodeKind::unsignedInteger)].value.unsignedInteger =
            j.get_ref<const nlohmann::json::number_unsigned_t&>();
        break;
      case nlohmann::json::value_t::number_float:
        nodes[push(NodeKind::floating)].value.floating = j.get_ref<const nlohmann::json::number_float_t&>();
        break;
      default: push(NodeKind::null); break;
    }
  }

  void parse(std::string_view text) {
    if (text.size() > parser.capacity() || parser.max_depth() != kParserDepth) {
      if (parser.allocate(std::max<std::size_t>(text.size(), 4096), kParserDepth)) throwNotJson();
    }
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (paddedCapacity < need) {
      padded.reset(new char[need]);
      paddedCapacity = need;
    }
    // An empty view may carry no pointer at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(padded.get(), text.data(), text.size());
    std::memset(padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    const auto error = parser.parse(padded.get(), text.size(), false).get(root);
    if (!error) {
      addTape(parser.doc);
      return;
    }
    if (error == simdjson::DEPTH_ERROR) throwNotJson();
    // The fast parser stops at its first refusal, before it has seen the depth of the rest.
    if (text.size() <= kScanDepthAbove && nestsDeeperThan(text, JsonDocument::kMaximumNesting)) throwNotJson();
    fallback = std::make_unique<nlohmann::json>(nlohmann::json::parse(text.begin(), text.end(), nullptr, false));
    if (fallback->is_discarded()) throwNotJson();
    add(*fallback);
  }
};

namespace {

// Storages kept for the next parse on this thread: a parser's buffers are costly to set up.
struct StoragePool {
  std::vector<std::unique_ptr<JsonDocument::Storage>> free;
};

StoragePool& storagePool() {
  thread_local StoragePool pool;
  return pool;
}

}  // namespace

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    JsonDocument old(std::move(*this));
    storage_ = std::move(other.storage_);
  }
  return *this;
}

JsonDocument::~JsonDocument() {
  if (!storage_) return;
  if (storage_->parser.capacity() > kKeptCapacity || storage_->nodeCapacity > kKeptCapacity / sizeof(JsonNode))
    return;
  auto& pool = storagePool();
  if (pool.free.size() >= 2) return;
  storage_->clear();
  pool.free.push_back(std::move(storage_));
}

JsonDocument JsonDocument::parse(std::string_view text) {
  // Refused before any value is built: a frame of brackets would cost far more memory and
  // time than its size.
  if (text.size() > kScanDepthAbove && nestsDeeperThan(text, kMaximumNesting)) throwNotJson();
  JsonDocument doc;
  auto& pool = storagePool();
  if (pool.free.empty()) {
    doc.storage_ = std::make_unique<Storage>();
  } else {
    doc.storage_ = std::move(pool.free.back());
    pool.free.pop_back();
  }
  doc.storage_->parse(text);
  return doc;
}

JsonValue JsonDocument::root() const { return JsonValue(storage_->nodes[0]); }

void throwTypeMismatch(std::string_view expected, JsonValue found, const CodingPath& path) {
  throw DecodeError(DecodeError::Kind::typeMismatch, path.text(),
                    "Expected to decode " + std::string(expected) + " but found " + std::string(found.kindText()) +
                        " instead.");
}

void throwKeyNotFound(std::string_view key, const CodingPath& path) {
  throw DecodeError(DecodeError::Kind::keyNotFound, path.text(),
                    "No value associated with key \"" + std::string(key) + "\".");
}

void throwValueNotFound(std::string_view expected, const CodingPath& path) {
  throw DecodeError(DecodeError::Kind::valueNotFound, path.text(),
                    "Expected a value for \"" + std::string(expected) + "\" but found null instead.");
}

void throwDataCorrupted(std::string text, const CodingPath& path) {
  throw DecodeError(DecodeError::Kind::dataCorrupted, path.text(), std::move(text));
}

void throwInvalidNumberOfKeys(const CodingPath& path) {
  throw DecodeError(DecodeError::Kind::typeMismatch, path.text(), std::string(kInvalidNumberOfKeys));
}

void requireObject(JsonValue value, const CodingPath& path) {
  if (!value.isObject()) throwTypeMismatch("an object", value, path);
}

bool readBool(JsonValue value, const CodingPath& path) {
  if (!value.isBool()) throwTypeMismatch("a bool", value, path);
  return value.node().boolean;
}

std::string readString(JsonValue value, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a string", value, path);
  return std::string(value.node().string());
}

namespace {

// A number as nlohmann writes it, for error texts.
std::string numberText(const JsonNode& node) {
  switch (node.kind) {
    case NodeKind::signedInteger: return std::to_string(node.value.integer);
    case NodeKind::unsignedInteger: return std::to_string(node.value.unsignedInteger);
    default: return nlohmann::json(node.value.floating).dump();
  }
}

// An integer within [min, max]. JSON integers come as signed or unsigned; other numbers as
// doubles, accepted only when integral. Ranges are tested before any conversion.
template <class Int>
Int readInteger(JsonValue value, const CodingPath& path, std::string_view typeName) {
  const JsonNode& j = value.node();
  auto outOfRange = [&]() -> Int {
    throwDataCorrupted("Parsed JSON number <" + numberText(j) + "> does not fit in " + std::string(typeName) + ".",
                       path);
  };
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  switch (j.kind) {
    case NodeKind::unsignedInteger: {
      const std::uint64_t u = j.value.unsignedInteger;
      if (u > static_cast<std::uint64_t>(hi)) return outOfRange();
      return static_cast<Int>(u);
    }
    case NodeKind::signedInteger: {
      const std::int64_t s = j.value.integer;
      if constexpr (std::is_unsigned_v<Int>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(hi)) return outOfRange();
      } else {
        if (s < static_cast<std::int64_t>(lo) || s > static_cast<std::int64_t>(hi)) return outOfRange();
      }
      return static_cast<Int>(s);
    }
    case NodeKind::floating: {
      const double d = j.value.floating;
      if (!(d == std::trunc(d))) return outOfRange();
      // lo is exact as a double for every type here; hi + 1 is a power of two, also exact.
      const double dlo = static_cast<double>(lo);
      const double dhiExclusive = std::ldexp(1.0, std::numeric_limits<Int>::digits);
      // A 64-bit minimum written as an integer is read as one; as a double it is also what
      // literals up to 1024 below it round to, which do not fit.
      constexpr bool loExclusive = std::is_signed_v<Int> && sizeof(Int) == 8;
      const bool aboveLo = loExclusive ? d > dlo : d >= dlo;
      if (!(aboveLo && d < dhiExclusive)) return outOfRange();
      return static_cast<Int>(d);
    }
    default: throwTypeMismatch(typeName, value, path);
  }
}

}  // namespace

std::uint32_t readUInt32(JsonValue value, const CodingPath& path) {
  return readInteger<std::uint32_t>(value, path, "UInt32");
}

std::int32_t readInt32(JsonValue value, const CodingPath& path) {
  return readInteger<std::int32_t>(value, path, "Int32");
}

std::int64_t readInt64(JsonValue value, const CodingPath& path) {
  return readInteger<std::int64_t>(value, path, "Int");
}

double readDouble(JsonValue value, const CodingPath& path) {
  const JsonNode& j = value.node();
  switch (j.kind) {
    case NodeKind::unsignedInteger: return static_cast<double>(j.value.unsignedInteger);
    case NodeKind::signedInteger: return static_cast<double>(j.value.integer);
    case NodeKind::floating: return j.value.floating;
    default: throwTypeMismatch("a Double", value, path);
  }
}

float readFloat(JsonValue value, const CodingPath& path) {
  if (!value.isNumber()) throwTypeMismatch("a Float", value, path);
  const double d = readDouble(value, path);
  // Numbers that round to FLT_MAX are in range (FLT_MAX's own shortest text reads back a little
  // larger); from FLT_MAX plus half an ulp on they round to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (!(std::fabs(d) < kOverflow)) {
    throwDataCorrupted("Parsed JSON number <" + numberText(value.node()) + "> does not fit in Float.", path);
  }
  if (d > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (d < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(d);
}

Bytes readBytes(JsonValue value, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a Base64 string", value, path);
  auto bytes = base64Decode(value.node().string());
  if (!bytes) throwDataCorrupted("Encountered Data is not valid Base64.", path);
  return std::move(*bytes);
}

std::size_t readEnumIndex(JsonValue value, std::span<const std::string_view> names, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a string", value, path);
  const std::string_view text = value.node().string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  throwDataCorrupted("Cannot initialize from invalid String value " + std::string(text), path);
}

}  // namespace brevanto::codec
