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
#include <concepts>
#include <cstddef>
#include <cstdint>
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

// One value of a parsed document, laid out in document order: an array is followed by its
// elements, an object by key and value pairs; `extent` counts the nodes of the whole subtree.
struct JsonNode {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    signedInteger,
    unsignedInteger,
    floating,
    string,
    array,
    object,
    hiddenKey,  // a key repeated later in its object: the last one wins
  };
  // No default member initialisers: the parser's buffer of nodes is written once, not cleared.
  Kind kind;
  bool boolean;
  std::uint32_t length;  // bytes of a string or key; pairs of an object; elements of an array
  std::uint32_t extent;
  union {
    std::int64_t integer;
    std::uint64_t unsignedInteger;
    double floating;
    const char* text;
  } value;

  std::string_view string() const { return {value.text, length}; }
  const JsonNode* next() const { return this + extent; }
};

// One of 64 bits for a key, from its length and end bytes. An object keeps the bits of its
// keys in value.unsignedInteger, so most lookups of a key it lacks end without a scan.
constexpr std::uint64_t keySignature(std::string_view key) {
  if (key.empty()) return 1;
  const unsigned sig = (static_cast<unsigned>(key.size()) * 31u + static_cast<unsigned char>(key.front()) * 7u +
                        static_cast<unsigned char>(key.back())) & 63u;
  return std::uint64_t{1} << sig;
}

}  // namespace detail

class JsonValue {
 public:
  explicit JsonValue(const detail::JsonNode& node) : node_(&node) {}

  bool isNull() const { return node_->kind == Kind::null; }
  bool isObject() const { return node_->kind == Kind::object; }
  bool isArray() const { return node_->kind == Kind::array; }
  bool isString() const { return node_->kind == Kind::string; }
  bool isBool() const { return node_->kind == Kind::boolean; }
  bool isNumber() const {
    return node_->kind == Kind::signedInteger || node_->kind == Kind::unsignedInteger || node_->kind == Kind::floating;
  }
  // "an object", "a string", ... for error texts.
  std::string_view kindText() const;

  // Object member, absent when missing (null members are returned as null values).
  std::optional<JsonValue> member(std::string_view key) const {
    const detail::JsonNode* cursor = nullptr;
    return member(key, cursor);
  }
  // The same, trying the pair at `cursor` first and leaving it after the member found: members
  // read in the order they were written are each found at the first try.
  std::optional<JsonValue> member(std::string_view key, const detail::JsonNode*& cursor) const {
    if (const detail::JsonNode* value = find(key, cursor)) return JsonValue(*value);
    return std::nullopt;
  }
  // The member's node, or null.
  const detail::JsonNode* find(std::string_view key, const detail::JsonNode*& cursor) const {
    if (node_->kind != Kind::object) return nullptr;
    const detail::JsonNode* end = node_->next();
    if (cursor && cursor < end && cursor->kind == Kind::string && cursor->string() == key) {
      const detail::JsonNode* value = cursor + 1;
      cursor = value->next();
      return value;
    }
    if (!(node_->value.unsignedInteger & detail::keySignature(key))) return nullptr;
    for (const detail::JsonNode* k = node_ + 1; k < end; k = (k + 1)->next()) {
      if (k->kind == Kind::string && k->string() == key) {
        cursor = (k + 1)->next();
        return k + 1;
      }
    }
    return nullptr;
  }
  // Calls f(key, value) for every member (a repeated key once, with its last value).
  template <class F>
  void forEachMember(F&& f) const {
    if (node_->kind != Kind::object) return;
    const detail::JsonNode* end = node_->next();
    for (const detail::JsonNode* k = node_ + 1; k < end; k = (k + 1)->next()) {
      if (k->kind == Kind::string) f(k->string(), JsonValue(k[1]));
    }
  }

  // Array elements.
  std::size_t size() const { return node_->kind == Kind::array ? node_->length : 0; }
  JsonValue element(std::size_t index) const;
  // Calls f(element) for every element in order.
  template <class F>
  void forEachElement(F&& f) const {
    if (node_->kind != Kind::array) return;
    const detail::JsonNode* end = node_->next();
    for (const detail::JsonNode* e = node_ + 1; e < end; e = e->next()) f(JsonValue(*e));
  }

  const detail::JsonNode& node() const { return *node_; }

 private:
  using Kind = detail::JsonNode::Kind;
  const detail::JsonNode* node_;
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

// Strict primitive readers.
bool readBool(JsonValue value, const CodingPath& path);
std::string readString(JsonValue value, const CodingPath& path);
std::uint32_t readUInt32(JsonValue value, const CodingPath& path);
std::int32_t readInt32(JsonValue value, const CodingPath& path);
std::int64_t readInt64(JsonValue value, const CodingPath& path);
float readFloat(JsonValue value, const CodingPath& path);
double readDouble(JsonValue value, const CodingPath& path);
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
    if (!j.isArray()) throwTypeMismatch("an array", j, p);
    std::vector<T> out;
    out.reserve(j.size());
    std::size_t i = 0;
    j.forEachElement([&](JsonValue e) {
      out.push_back(Codec<T>::read(e, CodingPath(p, i)));
      ++i;
    });
    return out;
  }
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

template <class T, class M>
void readField(JsonValue object, const CodingPath& path, T& record, const Field<T, M>& f,
               const JsonNode*& cursor) {
  const JsonNode* v = object.find(f.key, cursor);
  if constexpr (IsOptional<M>::value) {
    if (!v || v->kind == JsonNode::Kind::null) {
      record.*(f.member) = std::nullopt;
    } else {
      record.*(f.member) = Codec<typename IsOptional<M>::Inner>::read(JsonValue(*v), CodingPath(path, f.key));
    }
  } else {
    if (!v) throwKeyNotFound(f.key, path);
    if (v->kind == JsonNode::Kind::null) throwValueNotFound(f.key, CodingPath(path, f.key));
    record.*(f.member) = Codec<M>::read(JsonValue(*v), CodingPath(path, f.key));
  }
}

template <Record T>
void writeFields(JsonWriter& w, const T& record) {
  w.beginObject();
  std::apply([&](const auto&... f) { (writeField(w, record, f), ...); }, T::fields());
  w.endObject();
}

// Reads the fields in declared order into a default-constructed record.
template <Record T>
T readFields(JsonValue j, const CodingPath& p) {
  requireObject(j, p);
  T record{};
  const JsonNode* cursor = nullptr;
  std::apply([&](const auto&... f) { (readField(j, p, record, f, cursor), ...); }, T::fields());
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
    using C = std::variant_alternative_t<I, std::variant<Cases...>>;
    return std::variant<Cases...>(std::in_place_index<I>, readFields<C>(payload, p));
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
    // Only case keys count; other keys are ignored.
    std::size_t found = 0;
    std::size_t index = 0;
    std::optional<JsonValue> payload;
    j.forEachMember([&](std::string_view key, JsonValue value) {
      const std::size_t i = caseIndex(key);
      if (i == kNoCase) return;
      ++found;
      index = i;
      payload = value;
    });
    if (found != 1) throwInvalidNumberOfKeys(p);
    const CodingPath casePath(p, tags[index]);
    // Cases without payload still need an object.
    requireObject(*payload, casePath);
    return readIndex(index, *payload, casePath, std::index_sequence_for<Cases...>{});
  }
};

}  // namespace detail

template <Record T>
  requires(!OneKeyUnion<T>)
struct Codec<T> {
  static void write(JsonWriter& w, const T& v) { detail::writeFields(w, v); }
  static T read(JsonValue j, const CodingPath& p) { return detail::readFields<T>(j, p); }
};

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

template <class T>
T decode(std::string_view text) {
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

namespace brevanto {
// Raw values of the plain enumerations (case names), e.g. rawValue(MacSwitch::darkMode).
using codec::allCases;
using codec::fromRawValue;
using codec::rawValue;
}  // namespace brevanto
