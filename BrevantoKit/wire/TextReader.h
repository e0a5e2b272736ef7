// The quick way in for decode<T>: reads the JSON text straight into the value, for texts as
// writers write them (keys known and single, no \u escapes, no big integers, no null for a
// required field). It never refuses: on anything else it gives up, and the parsed document
// with the strict readers decides, with their error texts. So whatever it accepts, the
// document path accepts with the same value.
//
// Kept for speed: the scripts/bench rows "decode windows40" and "decode cover64k" (bench_codec,
// against simdjson, target 2x) hold it and show what dropping it would cost. The
// tests QuickReader.* (tests/wire/CodecParityTest.cpp) and the fuzz_envelope target hold its
// agreement with the strict readers: run both after any change here.
#pragma once

#include "wire/Codec.h"

#include <array>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::codec {

namespace detail {

class TextReader {
 public:
  explicit TextReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Whitespace, then c.
  [[gnu::always_inline]] bool take(char c) {
    skipSpace();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  // A key of printable ASCII without escapes, and its colon.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && kKeyByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return take(':');
  }
  // The key `expected` (printable ASCII without quotes or backslashes) and its colon, or
  // nothing consumed.
  bool keyIs(std::string_view expected) {
    skipSpace();
    const std::size_t n = expected.size();
    if (static_cast<std::size_t>(end_ - p_) < n + 2 || *p_ != '"' || p_[n + 1] != '"' ||
        !sameBytes(p_ + 1, expected.data(), n)) {
      return false;
    }
    const char* at = p_;
    p_ += n + 2;
    if (take(':')) return true;
    p_ = at;
    return false;
  }
  bool null() { return word("null"); }
  bool boolean(bool& out) {
    skipSpace();
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return false;
  }
  // An integer written without fraction or exponent that fits 64 signed bits.
  bool integer(std::int64_t& out) {
    skipSpace();
    const char* p = p_;
    bool negative;
    std::uint64_t value;
    std::size_t count;
    if (!integerPart(p, negative, value, count)) return false;
    if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E' || isDigit(*p))) return false;
    // Up to 18 digits cannot overflow; longer ones are left to the document.
    if (count > 18) return false;
    out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    p_ = p;
    return true;
  }
  // Any number, as a double the way the document reads it: integers converted, others
  // rounded correctly; what overflows or underflows is left to the document.
  bool number(double& out) {
    skipSpace();
    // Most numbers are short: at most seven digits before and after the point, no exponent.
    const char* p = p_;
    if (end_ - p >= 24) {
      const bool negative = *p == '-';
      p += negative;
      std::uint64_t whole;
      const unsigned n = digits8(p, whole);
      if (n != 0 && n < 8 && (*p != '0' || n == 1)) {
        p += n;
        if (*p == '.') {
          std::uint64_t fraction;
          const unsigned m = digits8(p + 1, fraction);
          if (m != 0 && m < 8 && p[1 + m] != 'e' && p[1 + m] != 'E') {
            // Under 2^53 and an exact power of ten: one correctly rounded division.
            const double d = static_cast<double>(whole * kTens[m] + fraction) / kTensDouble[m];
            out = negative ? -d : d;
            p_ = p + 1 + m;
            return true;
          }
        } else if (*p != 'e' && *p != 'E') {
          // As the document keeps an integer and converts it.
          const auto value = static_cast<std::int64_t>(whole);
          out = static_cast<double>(negative ? -value : value);
          p_ = p;
          return true;
        }
      }
    }
    return anyNumber(out);
  }
  // A string with its escapes resolved; invalid UTF-8 and control characters give up.
  bool string(std::string& out);
  // The same, made in place.
  bool string(std::optional<std::string>& out);
  // The same, as a view into the text when it has no escapes, else into scratch.
  bool string(std::string_view& out, std::string& scratch);

 private:
  static constexpr auto kKeyByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  [[gnu::always_inline]] void skipSpace() {
    // Writers put no whitespace between tokens.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]] return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool anyNumber(double& out);
  // How many of the eight bytes from p on are digits before the first that is not, and the
  // value of those.
  static unsigned digits8(const char* p, std::uint64_t& value) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // A byte is a digit when its high nibble is 3 and adding 6 keeps it so. Carries only
    // run towards later bytes, past the first non-digit.
    const std::uint64_t off = ((word & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u) |
                              (((word + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u);
    const unsigned n = off ? static_cast<unsigned>(__builtin_ctzll(off)) / 8 : 8;
    if (n == 0) {
      value = 0;
      return 0;
    }
    // The n digits, first one most significant, zeros in front.
    std::uint64_t x = (word - 0x3030303030303030u) << (8 * (8 - n));
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFu) * 0x000F424000000064u) + (((x >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >>
        32;
    value = x;
    return n;
  }
  // An optional minus and the integer part from p on (a lone zero or a run of digits), p moved
  // past them; false when no digit follows the sign. `count` is the run's length (0 for zero).
  [[gnu::always_inline]] bool integerPart(const char*& p, bool& negative, std::uint64_t& value,
                                          std::size_t& count) const {
    negative = p != end_ && *p == '-';
    p += negative;
    if (p == end_ || !isDigit(*p)) return false;
    value = 0;
    count = 0;
    if (*p == '0') {
      ++p;
    } else {
      count = digitRun(p, value);
      p += count;
    }
    return true;
  }
  // The run of decimal digits from p on: its length, and its value (which wraps past 19
  // digits; callers give up on such runs).
  std::size_t digitRun(const char* p, std::uint64_t& value) const {
    const char* const first = p;
    std::uint64_t v = 0;
    // Eight at a time while eight bytes are there to load: no branch per digit.
    while (end_ - p >= 8) {
      std::uint64_t x;
      const unsigned n = digits8(p, x);
      if (n == 0) break;
      v = v * kTens[n] + x;
      p += n;
      if (n < 8) {
        value = v;
        return static_cast<std::size_t>(p - first);
      }
    }
    while (p != end_ && isDigit(*p)) v = v * 10 + static_cast<unsigned>(*p++ - '0');
    value = v;
    return static_cast<std::size_t>(p - first);
  }
  // Powers of ten: every one up to 10^18 fits 64 bits; every one up to 10^22 is exact as a double.
  static constexpr auto kTens = [] {
    std::array<std::uint64_t, 19> tens{};
    std::uint64_t power = 1;
    for (auto& ten : tens) {
      ten = power;
      power *= 10;
    }
    return tens;
  }();
  static constexpr auto kTensDouble = [] {
    std::array<double, 23> tens{};
    double power = 1;
    for (auto& ten : tens) {
      ten = power;
      power *= 10;
    }
    return tens;
  }();
  template <std::size_t N>
  bool word(const char (&w)[N]) {
    skipSpace();
    if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, w, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }

  const char* p_;
  const char* end_;
};

template <class T>
struct TextCodec;

// What a thread keeps of the buffer it gathers array elements in.
inline constexpr std::size_t kKeptGatherBytes = 64 * 1024;

template <class T>
concept TextReadable = requires(TextReader& r, T& out) {
  { TextCodec<T>::read(r, out) } -> std::same_as<bool>;
};

template <class T>
bool readText(TextReader& r, T& out) {
  if constexpr (TextReadable<T>) {
    return TextCodec<T>::read(r, out);
  } else {
    return false;
  }
}

template <>
struct TextCodec<bool> {
  static bool read(TextReader& r, bool& out) { return r.boolean(out); }
};
template <>
struct TextCodec<std::string> {
  static bool read(TextReader& r, std::string& out) { return r.string(out); }
};
template <>
struct TextCodec<std::uint32_t> {
  static bool read(TextReader& r, std::uint32_t& out) {
    std::int64_t v;
    if (!r.integer(v) || v < 0 || v > std::int64_t{UINT32_MAX}) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
};
template <>
struct TextCodec<std::int32_t> {
  static bool read(TextReader& r, std::int32_t& out) {
    std::int64_t v;
    if (!r.integer(v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
};
template <>
struct TextCodec<std::int64_t> {
  static bool read(TextReader& r, std::int64_t& out) { return r.integer(out); }
};
template <>
struct TextCodec<double> {
  static bool read(TextReader& r, double& out) { return r.number(out); }
};
template <>
struct TextCodec<float> {
  static bool read(TextReader& r, float& out) {
    double d;
    if (!r.number(d) || !(d >= -double{FLT_MAX} && d <= double{FLT_MAX})) return false;
    out = static_cast<float>(d);
    return true;
  }
};
template <>
struct TextCodec<Bytes> {
  static bool read(TextReader& r, Bytes& out);
};

template <NamedEnum E>
struct TextCodec<E> {
  static bool read(TextReader& r, E& out) {
    std::string scratch;
    std::string_view text;
    if (!r.string(text, scratch)) return false;
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
};

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
struct TextCodec<std::vector<T>> {
  static bool read(TextReader& r, std::vector<T>& out) {
    if (!r.take('[')) return false;
    out.clear();
    if (r.take(']')) return true;
    if constexpr (!std::is_default_constructible_v<T>) {
      return false;
    } else if constexpr (Record<T> && !std::is_trivially_copyable_v<T>) {
      return gathered(r, out);
    } else {
      return elements(r, out);
    }
  }

  // The elements after the opening bracket and the first whitespace.
  static bool elements(TextReader& r, std::vector<T>& out) {
    do {
      if (!readText(r, out.emplace_back())) return false;
    } while (r.take(','));
    return r.take(']');
  }

  // Records are read into a buffer this thread keeps, then moved into one allocation of the
  // exact size: growing the vector itself would allocate and move them several times over.
  static bool gathered(TextReader& r, std::vector<T>& out) {
    thread_local std::vector<T> kept;
    thread_local bool busy = false;
    if (busy) return elements(r, out);  // the same type nested in itself
    struct Release {
      ~Release() {
        kept.clear();
        if (kept.capacity() * sizeof(T) > kKeptGatherBytes) std::vector<T>().swap(kept);
        busy = false;
      }
    } release;
    busy = true;
    if (!elements(r, kept)) return false;
    out.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return true;
  }
};

template <Record T>
  requires(!OneKeyUnion<T>)
struct TextCodec<T> {
  using Keys = FieldKeys<T>;
  static constexpr std::size_t N = Keys::count;

  template <class M>
  static bool readMember(TextReader& r, M& out) {
    if constexpr (IsOptional<M>::value) {
      if (r.null()) {
        out = std::nullopt;
        return true;
      }
      using Inner = typename IsOptional<M>::Inner;
      if constexpr (std::is_same_v<Inner, std::string>) {
        return r.string(out);
      } else if constexpr (std::is_default_constructible_v<Inner>) {
        return readText(r, out.emplace());
      } else {
        return false;
      }
    } else {
      return readText(r, out);
    }
  }

  template <std::size_t... I>
  static bool readAt(TextReader& r, T& out, std::size_t index, std::index_sequence<I...>) {
    bool ok = false;
    // Stops at the field with that index.
    static_cast<void>(((index == I ? (ok = readMember(r, out.*(std::get<I>(Keys::table).member)), true) : false) || ...));
    return ok;
  }

  // Fields not in the text: absent optionals; a missing required field is left to the document.
  template <std::size_t... I>
  static bool finish(T& out, std::uint64_t seen, std::index_sequence<I...>) {
    bool ok = true;
    (
        [&] {
          using M = std::remove_reference_t<decltype(out.*(std::get<I>(Keys::table).member))>;
          if (seen & (std::uint64_t{1} << I)) return;
          if constexpr (IsOptional<M>::value) {
            out.*(std::get<I>(Keys::table).member) = std::nullopt;
          } else {
            ok = false;
          }
        }(),
        ...);
    return ok;
  }

  static bool read(TextReader& r, T& out) {
    if (!r.take('{')) return false;
    if constexpr (N == 0) {
      return r.take('}');
    } else if constexpr (N > 64) {
      return false;
    } else {
      std::uint64_t seen = 0;
      std::size_t from = 0;
      if (!r.take('}')) {
        do {
          std::size_t i = from;
          if (!r.keyIs(Keys::keys[from])) {
            std::string_view key;
            if (!r.key(key)) return false;
            i = fieldIndex(Keys::keys, key, from);
          }
          // Unknown and repeated keys are left to the document.
          if (i == N || (seen & (std::uint64_t{1} << i))) return false;
          seen |= std::uint64_t{1} << i;
          if (!readAt(r, out, i, std::make_index_sequence<N>{})) return false;
          from = i + 1 == N ? 0 : i + 1;
        } while (r.take(','));
        if (!r.take('}')) return false;
      }
      return finish(out, seen, std::make_index_sequence<N>{});
    }
  }
};

template <OneKeyUnion T>
struct TextCodec<T> {
  using Table = UnionTable<typename T::Variant>;

  static T blank() { return T{typename T::Variant{}}; }

  template <std::size_t I>
  static bool readCase(TextReader& r, typename T::Variant& out) {
    return TextCodec<std::variant_alternative_t<I, typename T::Variant>>::read(r, out.template emplace<I>());
  }

  static bool read(TextReader& r, T& out) {
    std::string_view key;
    if (!r.take('{') || !r.key(key)) return false;
    const std::size_t index = Table::caseIndex(key);
    if (index == Table::kNoCase) return false;
    using Reader = bool (*)(TextReader&, typename T::Variant&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Reader, sizeof...(I)>{&readCase<I>...};
    }(std::make_index_sequence<std::variant_size_v<typename T::Variant>>{});
    // One key only: anything more is left to the document.
    return readers[index](r, out.value) && r.take('}');
  }
};

// A value to read into: default-constructed, or what the type's TextCodec offers.
template <class T>
T blank() {
  if constexpr (std::is_default_constructible_v<T>) {
    return T{};
  } else {
    return TextCodec<T>::blank();
  }
}

template <class T>
std::optional<T> readWholeText(std::string_view text) {
  if constexpr (TextReadable<T>) {
    std::optional<T> out(blank<T>());
    TextReader r(text);
    if (readText(r, *out) && r.atEnd()) return out;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace brevanto::codec
