#include "wire/Codec.h"

#include <nlohmann/json.hpp>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace brevanto::codec {

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = 1;
    if (text[text.size() - 2] == '=') padding = 2;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t dataChars = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < dataChars) {
        v = base64Value(text[i + k]);
        if (v < 0) return std::nullopt;  // also catches '=' anywhere but the end
      }
      n = (n << 6) | std::uint32_t(v);
    }
    out.push_back(std::uint8_t(n >> 16));
    if (dataChars > 2) out.push_back(std::uint8_t(n >> 8));
    if (dataChars > 3) out.push_back(std::uint8_t(n));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Number texts

namespace {

bool readsBackAsFloat(const char* begin, const char* end, float value) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(begin, end, d);
  if (ec != std::errc() || ptr != end) return false;
  return static_cast<float>(d) == value;
}

}  // namespace

std::string floatText(float value) {
  // -0 as "-0.0" so that it reads back as a float zero with its sign, not as the integer 0.
  if (value == 0 && std::signbit(value)) return "-0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // The shortest float text is checked through a double, as JSON readers read it; for the two
  // values where narrowing that double lands on the neighbour, write the double's text instead.
  if (ec == std::errc() && readsBackAsFloat(buf, end, value)) return std::string(buf, end);
  return doubleText(static_cast<double>(value));
}

std::string doubleText(double value) {
  if (value == 0 && std::signbit(value)) return "-0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, end);
}

// ---------------------------------------------------------------------------------------------
// Writer

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMembers_.empty()) {
    if (hasMembers_.back()) out_ += ',';
    hasMembers_.back() = true;
  }
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  hasMembers_.push_back(false);
}

void JsonWriter::endObject() {
  out_ += '}';
  hasMembers_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  if (hasMembers_.back()) out_ += ',';
  hasMembers_.back() = true;
  appendQuoted(name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasMembers_.push_back(false);
}

void JsonWriter::endArray() {
  out_ += ']';
  hasMembers_.pop_back();
}

void JsonWriter::writeString(std::string_view s) {
  beforeValue();
  appendQuoted(s);
}

void JsonWriter::appendQuoted(std::string_view s) {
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
    // Multi-byte sequence, checked by the well-formed ranges of UTF-8. An ill-formed sequence
    // becomes one U+FFFD per maximal valid prefix (or per lone byte).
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
      while (good < len && i + good < n) {
        const unsigned char b = p[i + good];
        const unsigned char bl = good == 1 ? lo : 0x80;
        const unsigned char bh = good == 1 ? hi : 0xBF;
        if (b < bl || b > bh) break;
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
  out_ += floatText(value);
}

void JsonWriter::writeDouble(double value) {
  if (!std::isfinite(value)) {
    throw EncodeError(pathText(), "Unable to encode Double." + std::string(std::isnan(value) ? "nan" : "inf") +
                                      " directly in JSON.");
  }
  beforeValue();
  out_ += doubleText(value);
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

bool JsonValue::isNull() const { return value_->is_null(); }
bool JsonValue::isObject() const { return value_->is_object(); }
bool JsonValue::isArray() const { return value_->is_array(); }
bool JsonValue::isString() const { return value_->is_string(); }
bool JsonValue::isBool() const { return value_->is_boolean(); }
bool JsonValue::isNumber() const { return value_->is_number(); }

std::string_view JsonValue::kindText() const {
  switch (value_->type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "something else";
  }
}

std::optional<JsonValue> JsonValue::member(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  const auto& object = value_->get_ref<const nlohmann::json::object_t&>();
  auto it = object.find(key);  // transparent comparator: no temporary string
  if (it == object.end()) return std::nullopt;
  return JsonValue(it->second);
}

std::size_t JsonValue::size() const { return value_->is_array() ? value_->size() : 0; }

JsonValue JsonValue::element(std::size_t index) const { return JsonValue((*value_)[index]); }

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

namespace {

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

}  // namespace

JsonDocument JsonDocument::parse(std::string_view text) {
  // Refused before any value is built: a frame of brackets would cost far more memory and
  // time than its size.
  if (nestsDeeperThan(text, kMaximumNesting)) {
    throw DecodeError(DecodeError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  }
  JsonDocument doc;
  doc.value_ = std::make_unique<nlohmann::json>(nlohmann::json::parse(text.begin(), text.end(), nullptr, false));
  if (doc.value_->is_discarded()) {
    throw DecodeError(DecodeError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  }
  return doc;
}

JsonValue JsonDocument::root() const { return JsonValue(*value_); }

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
  return value.raw().get<bool>();
}

std::string readString(JsonValue value, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a string", value, path);
  return value.raw().get_ref<const std::string&>();
}

namespace {

// An integer within [min, max]. JSON integers come as signed (negative) or unsigned; other
// numbers as doubles, accepted only when integral. Ranges are tested before any conversion.
template <class Int>
Int readInteger(JsonValue value, const CodingPath& path, std::string_view typeName) {
  const auto& j = value.raw();
  auto outOfRange = [&]() -> Int {
    throwDataCorrupted("Parsed JSON number <" + j.dump() + "> does not fit in " + std::string(typeName) + ".", path);
  };
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  switch (j.type()) {
    case nlohmann::json::value_t::number_unsigned: {
      const std::uint64_t u = j.get_ref<const nlohmann::json::number_unsigned_t&>();
      if (u > static_cast<std::uint64_t>(hi)) return outOfRange();
      return static_cast<Int>(u);
    }
    case nlohmann::json::value_t::number_integer: {
      const std::int64_t s = j.get_ref<const nlohmann::json::number_integer_t&>();
      if constexpr (std::is_unsigned_v<Int>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(hi)) return outOfRange();
      } else {
        if (s < static_cast<std::int64_t>(lo) || s > static_cast<std::int64_t>(hi)) return outOfRange();
      }
      return static_cast<Int>(s);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = j.get_ref<const nlohmann::json::number_float_t&>();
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
  const auto& j = value.raw();
  switch (j.type()) {
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(j.get_ref<const nlohmann::json::number_unsigned_t&>());
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(j.get_ref<const nlohmann::json::number_integer_t&>());
    case nlohmann::json::value_t::number_float: return j.get_ref<const nlohmann::json::number_float_t&>();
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
    throwDataCorrupted("Parsed JSON number <" + value.raw().dump() + "> does not fit in Float.", path);
  }
  if (d > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (d < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(d);
}

Bytes readBytes(JsonValue value, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a Base64 string", value, path);
  auto bytes = base64Decode(value.raw().get_ref<const std::string&>());
  if (!bytes) throwDataCorrupted("Encountered Data is not valid Base64.", path);
  return std::move(*bytes);
}

std::size_t readEnumIndex(JsonValue value, std::span<const std::string_view> names, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a string", value, path);
  const std::string& text = value.raw().get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  throwDataCorrupted("Cannot initialize from invalid String value " + text, path);
}

}  // namespace brevanto::codec
