// JSON codec shared by every record that travels or is stored as JSON.
//
// Usage, for a record:
//
//   struct PairedDevice {
//     std::string id;
//     std::string name;
//     codec::Bytes key;            // written as standard Base64 text
//     double pairedAt = 0;         // seconds since 2001-01-01 (codec::kReferenceDateUnixOffset)
//     std::optional<std::string> note;  // optional: left out when absent; missing or null reads as absent
//     static constexpr auto fields() {
//       return std::tuple{codec::field("id", &PairedDevice::id), codec::field("name", &PairedDevice::name),
//                         codec::field("key", &PairedDevice::key), codec::field("pairedAt", &PairedDevice::pairedAt),
//                         codec::field("note", &PairedDevice::note)};
//     }
//   };
//   std::string text = codec::encode(device);                           // throws codec::EncodeError
//   PairedDevice d = codec::decode<PairedDevice>(text);                 // throws codec::DecodeError
//   std::optional<PairedDevice> maybe = codec::tryDecode<PairedDevice>(text);
//
// A one-key union ({"caseName":{...payload...}}), like Message or a pairing message:
//
//   struct PairingMessage {
//     struct start {
//       static constexpr std::string_view tag = "start";   // the JSON key of the case
//       std::string deviceID; std::string deviceName; codec::Bytes commitment;
//       static constexpr auto fields() { return std::tuple{codec::field("deviceID", &start::deviceID), ...}; }
//     };
//     struct rejected { static constexpr std::string_view tag = "rejected"; std::string reason; ... };
//     using Variant = std::variant<start, ..., rejected>;
//     Variant value;
//   };
//   codec::encode(PairingMessage{PairingMessage::rejected{"busy"}});
//   codec::decode<PairingMessage>(text);   // "Invalid number of keys found, expected one." unless one case key
//
// A case without payload has `static constexpr auto fields() { return std::tuple<>{}; }`.
// A plain enumeration gets a specialisation of codec::EnumNames<E> listing its case names in
// declaration order; it travels as the exact case name.
//
// Reading is strict: integers must be integral and in range, Float must fit a 32-bit float,
// Bool only true/false, bytes only valid standard Base64, enumerations only exact case names;
// a required field must be present and not null; unknown keys are ignored.
// Writing is compact, escapes '/', writes the shortest text that reads back to the same value,
// never writes null, writes invalid UTF-8 as U+FFFD, and refuses NaN and infinities.
// Everything here is stateless and may be used from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brevanto::codec {

using Bytes = std::vector<std::uint8_t>;

// Seconds between 1970-01-01 and 2001-01-01, the epoch of stored dates.
inline constexpr double kReferenceDateUnixOffset = 978307200.0;

// The description of a one-key union whose object holds none or several case keys.
inline constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

class DecodeError : public std::exception {
 public:
  enum class Kind { dataCorrupted, keyNotFound, valueNotFound, typeMismatch };
  DecodeError(Kind kind, std::string codingPath, std::string text)
      : kind(kind), codingPath(std::move(codingPath)), text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }

  Kind kind;
  std::string codingPath;  // dotted path of the failing value, e.g. "message.audio._0.outputs[1]"
  std::string text;        // description
};

class EncodeError : public std::exception {
 public:
  EncodeError(std::string codingPath, std::string text) : codingPath(std::move(codingPath)), text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }

  std::string codingPath;
  std::string text;
};

// Strict standard Base64 (with padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Standard alphabet only, length a multiple of 4, '=' only as the last one or two characters.
std::optional<Bytes> base64Decode(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writer

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void key(std::string_view name);
  void beginArray();
  void endArray();
  void writeString(std::string_view utf8);
  void writeBool(bool value);
  void writeInt(std::int64_t value);
  void writeUInt(std::uint64_t value);
  void writeFloat(float value);    // throws EncodeError when not finite
  void writeDouble(double value);  // throws EncodeError when not finite
  // Standard Base64 text, written as writeString(base64Encode(bytes)) would write it.
  void writeBytes(std::span<const std::uint8_t> bytes);

  // Names the value being written for EncodeError texts ("at <path>").
  void pushPath(std::string_view component) { path_.emplace_back(component); }
  void popPath() { path_.pop_back(); }
  std::string pathText() const;

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue() {
    if (needsComma_) out_ += ',';
    needsComma_ = true;
  }
  void appendQuoted(std::string_view utf8);
  std::string out_;
  // Set after a value or a container's end; a key or the next value then starts with ','.
  bool needsComma_ = false;
  std::vector<std::string_view> path_;
};

// The shortest texts that read back (through a double, as JSON readers do) to the same value.
// Exposed for tests; the writer uses them.
std::string floatText(float value);
std::string doubleText(double value);

// ---------------------------------------------------------------------------------------------
// Reader: a view of one parsed JSON value.

class CodingPath {
 public:
  CodingPath() = default;
  CodingPath(const CodingPath& parent, std::string_view key) : parent_(&parent), key_(key) {}
  CodingPath(const CodingPath& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}
  std::string text() const;

 private:
  const CodingPath* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
};

namespace detail {

// A parsed document as one array of 64-bit words in document order: the top byte of a word
// is its type ('{' '[' '"' 'l' 'u' 'd' 't' 'f' 'n', and '}' ']' closing a container), the rest
// its payload. A container's payload holds the index of the word after its close in its low
// 32 bits and its count of elements or pairs (saturated at kCountSaturated) above; a string's
// is an offset into `strings`, where a 32-bit length precedes the bytes; a number's value is
// the next word. Word 0 and the last word frame the root value, which starts at word 1.
struct Tape {
  const std::uint64_t* words = nullptr;
  const std::uint8_t* strings = nullptr;
};

inline constexpr std::uint64_t kPayloadMask = 0x00FFFFFFFFFFFFFFull;
inline constexpr std::uint32_t kCountSaturated = 0xFFFFFF;

inline char wordType(std::uint64_t word) { return static_cast<char>(word >> 56); }

// Equality of two byte runs of the same length, without a library call for short keys.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  while (n >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
    a += 8;
    b += 8;
    n -= 8;
  }
  for (; n > 0; --n) {
    if (*a++ != *b++) return false;
  }
  return true;
}

}  // namespace detail

class JsonValue {
 public:
  enum class Type : std::uint8_t { null, boolean, signedInteger, unsignedInteger, floating, string, array, object };

  JsonValue(const detail::Tape& tape, const std::uint64_t* word) : tape_(&tape), word_(word) {}
  // No value at all, as for a missing member; only isAbsent() may be asked of it.
  JsonValue() = default;
  bool isAbsent() const { return word_ == nullptr; }

  Type type() const;
  bool isNull() const { return typeChar() == 'n'; }
  bool isObject() const { return typeChar() == '{'; }
  bool isArray() const { return typeChar() == '['; }
  bool isString() const { return typeChar() == '"'; }
  bool isBool() const { return typeChar() == 't' || typeChar() == 'f'; }
  bool isNumber() const { return typeChar() == 'l' || typeChar() == 'u' || typeChar() == 'd'; }
  // How a number was written: an integer that fits 64 signed bits, a larger one, or another.
  bool isSignedInteger() const { return typeChar() == 'l'; }
  bool isUnsignedInteger() const { return typeChar() == 'u'; }
  bool isFloating() const { return typeChar() == 'd'; }
  // "an object", "a string", ... for error texts.
  std::string_view kindText() const;

  // The value as it stands; each only for its own type.
  bool boolValue() const { return typeChar() == 't'; }
  std::string_view stringValue() const {
    const std::uint8_t* at = tape_->strings + (*word_ & detail::kPayloadMask);
    std::uint32_t length;
    std::memcpy(&length, at, sizeof length);
    return {reinterpret_cast<const char*>(at + sizeof length), length};
  }
  std::int64_t int64Value() const { return static_cast<std::int64_t>(word_[1]); }
  std::uint64_t uint64Value() const { return word_[1]; }
  double doubleValue() const {
    double d;
    std::memcpy(&d, word_ + 1, sizeof d);
    return d;
  }

  // Object member, absent when missing; of a repeated key the last one (null members are
  // returned as null values).
  std::optional<JsonValue> member(std::string_view key) const {
    std::optional<JsonValue> found;
    forEachMember([&](std::string_view k, JsonValue v) {
      if (k == key) found = v;
    });
    return found;
  }
  // Calls f(key, value) for every member in document order, repeated keys as often as they
  // stand (the last one is the one that counts).
  template <class F>
  void forEachMember(F&& f) const {
    if (!isObject()) return;
    const std::uint64_t* end = close();
    for (const std::uint64_t* k = word_ + 1; k < end;) {
      const JsonValue key(*tape_, k);
      const JsonValue value(*tape_, k + 1);
      f(key.stringValue(), value);
      k = value.next();
    }
  }

  // Array elements.
  std::size_t size() const;
  JsonValue element(std::size_t index) const;
  // Calls f(element) for every element in order.
  template <class F>
  void forEachElement(F&& f) const {
    if (!isArray()) return;
    const std::uint64_t* end = close();
    for (const std::uint64_t* e = word_ + 1; e < end;) {
      const JsonValue value(*tape_, e);
      f(value);
      e = value.next();
    }
  }
  // The element count of an array as the parser counted it, kCountSaturated and above meaning
  // "at least that many".
  std::uint32_t savedCount() const { return static_cast<std::uint32_t>(*word_ >> 32) & detail::kCountSaturated; }

  // The same value of the same document.
  bool operator==(const JsonValue& other) const { return word_ == other.word_; }

 private:
  char typeChar() const { return detail::wordType(*word_); }
  // The closing word of this array or object.
  const std::uint64_t* close() const { return tape_->words + static_cast<std::uint32_t>(*word_) - 1; }
  // The first word after this value.
  const std::uint64_t* next() const {
    switch (typeChar()) {
      case '{':
      case '[': return tape_->words + static_cast<std::uint32_t>(*word_);
      case 'l':
      case 'u':
      case 'd': return word_ + 2;
      default: return word_ + 1;
    }
  }

  const detail::Tape* tape_ = nullptr;
  const std::uint64_t* word_ = nullptr;
};

// An owned parse result.
class JsonDocument {
 public:
  // Deepest nesting of arrays and objects accepted; the deepest message nests seven levels.
  static constexpr std::size_t kMaximumNesting = 32;
  // Throws DecodeError(dataCorrupted) for text that is not valid JSON, or that nests deeper
  // than kMaximumNesting.
  static JsonDocument parse(std::string_view text);
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();
  JsonValue root() const;

  struct Storage;

 private:
  JsonDocument();
  std::unique_ptr<Storage> storage_;
};

[[noreturn]] void throwTypeMismatch(std::string_view expected, JsonValue found, const CodingPath& path);
[[noreturn]] void throwKeyNotFound(std::string_view key, const CodingPath& path);
[[noreturn]] void throwValueNotFound(std::string_view expected, const CodingPath& path);
[[noreturn]] void throwDataCorrupted(std::string text, const CodingPath& path);
[[noreturn]] void throwInvalidNumberOfKeys(const CodingPath& path);
// Requires an object (typeMismatch otherwise).
void requireObject(JsonValue value, const CodingPath& path);

namespace detail {
// The whole rules of each reader, for what the inline forms below do not settle themselves:
// other number forms, values out of range and wrong types.
std::uint32_t readUInt32Rest(JsonValue value, const CodingPath& path);
std::int32_t readInt32Rest(JsonValue value, const CodingPath& path);
std::int64_t readInt64Rest(JsonValue value, const CodingPath& path);
float readFloatRest(JsonValue value, const CodingPath& path);
double readDoubleRest(JsonValue value, const CodingPath& path);
}  // namespace detail

// Strict primitive readers.
inline bool readBool(JsonValue value, const CodingPath& path) {
  if (!value.isBool()) throwTypeMismatch("a bool", value, path);
  return value.boolValue();
}
inline std::string readString(JsonValue value, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a string", value, path);
  return std::string(value.stringValue());
}
inline std::uint32_t readUInt32(JsonValue value, const CodingPath& path) {
  if (value.isSignedInteger()) {
    const std::int64_t s = value.int64Value();
    if (s >= 0 && s <= std::int64_t{UINT32_MAX}) return static_cast<std::uint32_t>(s);
  }
  return detail::readUInt32Rest(value, path);
}
inline std::int32_t readInt32(JsonValue value, const CodingPath& path) {
  if (value.isSignedInteger()) {
    const std::int64_t s = value.int64Value();
    if (s >= INT32_MIN && s <= INT32_MAX) return static_cast<std::int32_t>(s);
  }
  return detail::readInt32Rest(value, path);
}
inline std::int64_t readInt64(JsonValue value, const CodingPath& path) {
  if (value.isSignedInteger()) return value.int64Value();
  return detail::readInt64Rest(value, path);
}
inline float readFloat(JsonValue value, const CodingPath& path) {
  if (value.isFloating()) {
    const double d = value.doubleValue();
    if (d >= -double{FLT_MAX} && d <= double{FLT_MAX}) {
      return static_cast<float>(d);
    }
  }
  return detail::readFloatRest(value, path);
}
inline double readDouble(JsonValue value, const CodingPath& path) {
  if (value.isFloating()) return value.doubleValue();
  return detail::readDoubleRest(value, path);
}
Bytes readBytes(JsonValue value, const CodingPath& path);
// The index of the exact case name in names; dataCorrupted otherwise.
std::size_t readEnumIndex(JsonValue value, std::span<const std::string_view> names, const CodingPath& path);

// ---------------------------------------------------------------------------------------------
// Tables

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

// Specialise with `static constexpr std::array<std::string_view, N> names{...}` in declaration order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view rawValue(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <NamedEnum E>
constexpr auto allCases() {
  std::array<E, EnumNames<E>::names.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

template <class T>
concept Record = requires { T::fields(); };

template <class T>
concept TaggedCase = Record<T> && requires {
  { T::tag } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... Cs>
struct IsVariant<std::variant<Cs...>> : std::true_type {};

// A type holding `Variant value` whose alternatives are all TaggedCase.
template <class T>
concept OneKeyUnion = requires(const T& t) {
  typename T::Variant;
  requires IsVariant<typename T::Variant>::value;
  { t.value } -> std::convertible_to<const typename T::Variant&>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

// ---------------------------------------------------------------------------------------------
// Codec<T>: write(JsonWriter&, const T&) and read(JsonValue, const CodingPath&) -> T.
// Specialise it for a type that needs a form of its own.

template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static void write(JsonWriter& w, bool v) { w.writeBool(v); }
  static bool read(JsonValue j, const CodingPath& p) { return readBool(j, p); }
};
template <>
struct Codec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.writeString(v); }
  static std::string read(JsonValue j, const CodingPath& p) { return readString(j, p); }
  static void readInto(JsonValue j, const CodingPath& p, std::string& out) {
    if (!j.isString()) throwTypeMismatch("a string", j, p);
    out.assign(j.stringValue());
  }
};
template <>
struct Codec<std::uint32_t> {
  static void write(JsonWriter& w, std::uint32_t v) { w.writeUInt(v); }
  static std::uint32_t read(JsonValue j, const CodingPath& p) { return readUInt32(j, p); }
};
template <>
struct Codec<std::int32_t> {
  static void write(JsonWriter& w, std::int32_t v) { w.writeInt(v); }
  static std::int32_t read(JsonValue j, const CodingPath& p) { return readInt32(j, p); }
};
template <>
struct Codec<std::int64_t> {
  static void write(JsonWriter& w, std::int64_t v) { w.writeInt(v); }
  static std::int64_t read(JsonValue j, const CodingPath& p) { return readInt64(j, p); }
};
template <>
struct Codec<float> {
  static void write(JsonWriter& w, float v) { w.writeFloat(v); }
  static float read(JsonValue j, const CodingPath& p) { return readFloat(j, p); }
};
template <>
struct Codec<double> {
  static void write(JsonWriter& w, double v) { w.writeDouble(v); }
  static double read(JsonValue j, const CodingPath& p) { return readDouble(j, p); }
};
// Bytes travel as Base64 text.
template <>
struct Codec<Bytes> {
  static void write(JsonWriter& w, const Bytes& v) { w.writeBytes(v); }
  static Bytes read(JsonValue j, const CodingPath& p) { return readBytes(j, p); }
};

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
struct Codec<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.endArray();
  }
  static std::vector<T> read(JsonValue j, const CodingPath& p) {
    std::vector<T> out;
    readInto(j, p, out);
    return out;
  }
  static void readInto(JsonValue j, const CodingPath& p, std::vector<T>& out);
};

template <NamedEnum E>
struct Codec<E> {
  static void write(JsonWriter& w, E v) { w.writeString(rawValue(v)); }
  static E read(JsonValue j, const CodingPath& p) {
    const auto& names = EnumNames<E>::names;
    return static_cast<E>(readEnumIndex(j, std::span<const std::string_view>(names.data(), names.size()), p));
  }
};

namespace detail {

template <class T, class M>
void writeField(JsonWriter& w, const T& record, const Field<T, M>& f) {
  const M& v = record.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (!v) return;  // absent optionals are left out, never null
    w.key(f.key);
    w.pushPath(f.key);
    Codec<typename IsOptional<M>::Inner>::write(w, *v);
    w.popPath();
  } else {
    w.key(f.key);
    w.pushPath(f.key);
    Codec<M>::write(w, v);
    w.popPath();
  }
}

template <Record T>
void writeFields(JsonWriter& w, const T& record) {
  w.beginObject();
  std::apply([&](const auto&... f) { (writeField(w, record, f), ...); }, T::fields());
  w.endObject();
}

// Reads into a value that exists: records, their members and elements are filled in place.
template <class T>
void readInto(JsonValue j, const CodingPath& p, T& out) {
  if constexpr (requires { Codec<T>::readInto(j, p, out); }) {
    Codec<T>::readInto(j, p, out);
  } else {
    out = Codec<T>::read(j, p);
  }
}

template <Record T>
struct FieldKeys {
  static constexpr auto table = T::fields();
  static constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(table)>>;
  static constexpr auto keys = [] {
    std::array<std::string_view, count> out{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((out[i++] = f.key), ...);
    }, table);
    return out;
  }();
};

// The index of key among keys, trying `from` and those after it first (members mostly come in
// declared order); N when none.
template <std::size_t N>
std::size_t fieldIndex(const std::array<std::string_view, N>& keys, std::string_view key, std::size_t from) {
  for (std::size_t t = 0; t < N; ++t) {
    std::size_t i = from + t;
    if (i >= N) i -= N;
    if (keys[i].size() == key.size() && sameBytes(keys[i].data(), key.data(), key.size())) return i;
  }
  return N;
}

template <class T, class M>
void readFieldAt(JsonValue v, const CodingPath& path, T& record, const Field<T, M>& f) {
  M& out = record.*(f.member);
  if constexpr (IsOptional<M>::value) {
    using Inner = typename IsOptional<M>::Inner;
    if (v.isAbsent() || v.isNull()) {
      out = std::nullopt;
    } else if constexpr (std::is_default_constructible_v<Inner>) {
      readInto(v, CodingPath(path, f.key), out.emplace());
    } else {
      out = Codec<Inner>::read(v, CodingPath(path, f.key));
    }
  } else {
    if (v.isAbsent()) throwKeyNotFound(f.key, path);
    if (v.isNull()) throwValueNotFound(f.key, CodingPath(path, f.key));
    readInto(v, CodingPath(path, f.key), out);
  }
}

// One pass over the object's members finds each field's value (of a repeated key the last);
// the fields are then read in declared order, so the first failing one is reported.
template <Record T>
void readFieldsInto(JsonValue j, const CodingPath& p, T& record) {
  requireObject(j, p);
  using Keys = FieldKeys<T>;
  constexpr std::size_t N = Keys::count;
  if constexpr (N > 0) {
    std::array<JsonValue, N> found{};
    std::size_t from = 0;
    j.forEachMember([&](std::string_view key, JsonValue value) {
      const std::size_t i = fieldIndex(Keys::keys, key, from);
      if (i == N) return;
      found[i] = value;
      from = i + 1 == N ? 0 : i + 1;
    });
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (readFieldAt(found[I], p, record, std::get<I>(Keys::table)), ...);
    }(std::make_index_sequence<N>{});
  }
}

template <Record T>
T readFields(JsonValue j, const CodingPath& p) {
  T record{};
  readFieldsInto(j, p, record);
  return record;
}

template <class Variant>
struct UnionTable;

template <class... Cases>
struct UnionTable<std::variant<Cases...>> {
  static_assert((TaggedCase<Cases> && ...), "every case needs a tag and a fields() table");
  static constexpr std::array<std::string_view, sizeof...(Cases)> tags{std::string_view(Cases::tag)...};

  static void write(JsonWriter& w, const std::variant<Cases...>& v) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          w.beginObject();
          w.key(C::tag);
          w.pushPath(C::tag);
          writeFields(w, c);
          w.popPath();
          w.endObject();
        },
        v);
  }

  template <std::size_t I>
  static std::variant<Cases...> readCase(JsonValue payload, const CodingPath& p) {
    std::variant<Cases...> out(std::in_place_index<I>);
    readFieldsInto(payload, p, std::get<I>(out));
    return out;
  }

  template <std::size_t... I>
  static std::variant<Cases...> readIndex(std::size_t index, JsonValue payload, const CodingPath& p,
                                          std::index_sequence<I...>) {
    using Reader = std::variant<Cases...> (*)(JsonValue, const CodingPath&);
    static constexpr Reader readers[] = {&readCase<I>...};
    return readers[index](payload, p);
  }

  // Tags sorted, with their case indexes, for looking an object's own keys up.
  static constexpr auto sortedTags = [] {
    std::array<std::pair<std::string_view, std::size_t>, sizeof...(Cases)> sorted{};
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = {tags[i], i};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();

  static constexpr std::size_t kNoCase = sizeof...(Cases);
  static std::size_t caseIndex(std::string_view key) {
    auto it = std::lower_bound(sortedTags.begin(), sortedTags.end(), key,
                               [](const auto& entry, std::string_view k) { return entry.first < k; });
    return it != sortedTags.end() && it->first == key ? it->second : kNoCase;
  }

  static std::variant<Cases...> read(JsonValue j, const CodingPath& p) {
    requireObject(j, p);
    // Only case keys count, a repeated one once (its last value); other keys are ignored.
    std::size_t index = kNoCase;
    bool several = false;
    JsonValue payload;
    j.forEachMember([&](std::string_view key, JsonValue value) {
      const std::size_t i = caseIndex(key);
      if (i == kNoCase) return;
      if (index != kNoCase && index != i) several = true;
      index = i;
      payload = value;
    });
    if (index == kNoCase || several) throwInvalidNumberOfKeys(p);
    const CodingPath casePath(p, tags[index]);
    // Cases without payload still need an object.
    requireObject(payload, casePath);
    return readIndex(index, payload, casePath, std::index_sequence_for<Cases...>{});
  }
};

}  // namespace detail

template <Record T>
  requires(!OneKeyUnion<T>)
struct Codec<T> {
  static void write(JsonWriter& w, const T& v) { detail::writeFields(w, v); }
  static T read(JsonValue j, const CodingPath& p) { return detail::readFields<T>(j, p); }
  static void readInto(JsonValue j, const CodingPath& p, T& out) { detail::readFieldsInto(j, p, out); }
};

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
void Codec<std::vector<T>>::readInto(JsonValue j, const CodingPath& p, std::vector<T>& out) {
  if (!j.isArray()) throwTypeMismatch("an array", j, p);
  out.clear();
  // Bounded: a frame of empty elements must not reserve room for that many full values.
  out.reserve(std::min<std::size_t>(j.savedCount(), 1024));
  std::size_t i = 0;
  j.forEachElement([&](JsonValue e) {
    if constexpr (Record<T> && std::is_default_constructible_v<T>) {
      detail::readInto(e, CodingPath(p, i), out.emplace_back());
    } else {
      out.push_back(Codec<T>::read(e, CodingPath(p, i)));
    }
    ++i;
  });
}

template <OneKeyUnion T>
struct Codec<T> {
  using Table = detail::UnionTable<typename T::Variant>;
  static void write(JsonWriter& w, const T& v) { Table::write(w, v.value); }
  static T read(JsonValue j, const CodingPath& p) { return T{Table::read(j, p)}; }
};

// Case names of a one-key union, in declaration order.
template <OneKeyUnion T>
constexpr const auto& caseNames() {
  return detail::UnionTable<typename T::Variant>::tags;
}

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
std::string encode(const T& value) {
  JsonWriter w;
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::optional<std::string> tryEncode(const T& value) noexcept {
  try {
    return encode(value);
  } catch (...) {
    return std::nullopt;
  }
}

namespace detail {
template <class T>
std::optional<T> readWholeText(std::string_view text);
}  // namespace detail

template <class T>
T decode(std::string_view text) {
  if (std::optional<T> quick = detail::readWholeText<T>(text)) return std::move(*quick);
  const JsonDocument doc = JsonDocument::parse(text);
  return Codec<T>::read(doc.root(), CodingPath());
}

template <class T>
std::optional<T> tryDecode(std::string_view text) noexcept {
  try {
    return decode<T>(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace brevanto::codec

#include "wire/TextReader.h"

namespace brevanto {
// Raw values of the plain enumerations (case names), e.g. rawValue(MacSwitch::darkMode).
using codec::allCases;
using codec::fromRawValue;
using codec::rawValue;
}  // namespace brevanto
