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
#include <vector>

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
// Text reader

namespace {

// The first byte from p on that a string cannot simply copy: '"', '\\', a control character
// or a byte of a multi-byte sequence; end when none.
const char* scanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on count as below the space too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

}  // namespace

constexpr std::size_t kKeptScratch = 1024 * 1024;

namespace detail {

// Scans from the opening quote's next byte; on success `p` is at the closing quote and `escape`
// at the first backslash (or equal to p when there is none).
static bool scanString(const char* p, const char* end, const char*& close, const char*& escape) {
  for (;;) {
    p = scanPlain(p, end);
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      close = escape = p;
      return true;
    }
    if (c < 0x80) break;
    std::size_t bad = 0;
    const std::size_t len = utf8Sequence(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p), bad);
    if (len == 0) return false;
    p += len;
  }
  if (*p != '\\') return false;
  escape = p;
  return true;
}

// Appends the rest of a string from its first backslash on; returns the byte after the
// closing quote, or null to give up.
static const char* unescapeRest(const char* p, const char* end, std::string& out) {
  // Room for the rest up to the closing quote at once: long escaped texts (Base64 with its
  // "\/") would otherwise grow step by step.
  for (const char* q = p; q < end;) {
    const char* quote = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (!quote) return nullptr;
    std::size_t backslashes = 0;
    for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) {
      out.reserve(out.size() + static_cast<std::size_t>(quote - p));
      break;
    }
    q = quote + 1;
  }
  for (;;) {
    if (p == end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      if (end - p < 2) return nullptr;
      char d;
      switch (p[1]) {
        case '"': d = '"'; break;
        case '\\': d = '\\'; break;
        case '/': d = '/'; break;
        case 'b': d = '\b'; break;
        case 'f': d = '\f'; break;
        case 'n': d = '\n'; break;
        case 'r': d = '\r'; break;
        case 't': d = '\t'; break;
        default: return nullptr;  // \u and anything else: left to the document
      }
      out += d;
      p += 2;
    } else if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len =
          utf8Sequence(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p), bad);
      if (len == 0) return nullptr;
      out.append(p, len);
      p += len;
    } else if (c < 0x20) {
      return nullptr;
    }
    const char* q = scanPlain(p, end);
    out.append(p, q);
    p = q;
  }
}

bool TextReader::string(std::string& out) {
  if (!take('"')) return false;
  const char* close;
  const char* escape;
  if (!scanString(p_, end_, close, escape)) return false;
  // A fresh string is built in one step; assigning goes through the general replace.
  if (out.empty()) {
    std::string(p_, escape).swap(out);
  } else {
    out.assign(p_, escape);
  }
  if (escape == close) {
    p_ = close + 1;
    return true;
  }
  const char* after = unescapeRest(escape, end_, out);
  if (!after) return false;
  p_ = after;
  return true;
}

bool TextReader::string(std::optional<std::string>& out) {
  if (!take('"')) return false;
  const char* close;
  const char* escape;
  if (!scanString(p_, end_, close, escape)) return false;
  out.emplace(p_, escape);
  if (escape == close) {
    p_ = close + 1;
    return true;
  }
  const char* after = unescapeRest(escape, end_, *out);
  if (!after) return false;
  p_ = after;
  return true;
}

bool TextReader::string(std::string_view& out, std::string& scratch) {
  if (!take('"')) return false;
  const char* close;
  const char* escape;
  if (!scanString(p_, end_, close, escape)) return false;
  if (escape == close) {
    out = std::string_view(p_, static_cast<std::size_t>(close - p_));
    p_ = close + 1;
    return true;
  }
  scratch.assign(p_, escape);
  const char* after = unescapeRest(escape, end_, scratch);
  if (!after) return false;
  out = scratch;
  p_ = after;
  return true;
}

bool TextReader::anyNumber(double& out) {
  const char* p = p_;
  const char* const start = p;
  // The digits as one integer; more than 18 significant ones are left to the document.
  bool negative;
  std::uint64_t digits;
  std::size_t count;
  if (!integerPart(p, negative, digits, count)) return false;
  int scale = 0;  // the power of ten the digits are to be taken by
  bool integral = true;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_ || !isDigit(*p)) return false;
    const char* const first = p;
    if (count == 0) {
      // Zeros before the first significant digit do not count.
      while (p != end_ && *p == '0') ++p;
    }
    std::uint64_t fraction = 0;
    const std::size_t n = digitRun(p, fraction);
    if (count + n > 18) return false;
    digits = digits * kTens[n] + fraction;
    count += n;
    p += n;
    scale = -static_cast<int>(p - first);
    integral = false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = p != end_ && *p == '-';
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !isDigit(*p)) return false;
    int exponent = 0;
    while (p != end_ && isDigit(*p)) {
      if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    scale += down ? -exponent : exponent;
    integral = false;
  }
  if (count > 18) return false;  // left to the document: it may not even fit 64 bits
  if (integral) {
    // As the document keeps an integer and converts it.
    const auto value = static_cast<std::int64_t>(digits);
    out = static_cast<double>(negative ? -value : value);
    p_ = p;
    return true;
  }
  // Exact digits and an exact power of ten give the correctly rounded value in one step.
  double d;
  if (digits <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    d = static_cast<double>(digits);
    d = scale < 0 ? d / kTensDouble[-scale] : d * kTensDouble[scale];
    if (negative) d = -d;
  } else {
    const auto [ptr, ec] = std::from_chars(start, p, d);
    if (ec != std::errc() || ptr != p || !std::isfinite(d) || std::fabs(d) < DBL_MIN) return false;
  }
  out = d;
  p_ = p;
  return true;
}

bool TextCodec<Bytes>::read(TextReader& r, Bytes& out) {
  // Base64 as written has "\/" escapes; the unescaped copy's buffer is kept for the next one
  // on this thread, unless a large text grew it.
  thread_local std::string scratch;
  std::string_view text;
  bool ok = r.string(text, scratch);
  std::optional<Bytes> bytes;
  if (ok) bytes = base64Decode(text);
  if (scratch.capacity() > kKeptScratch) {
    std::string().swap(scratch);
  }
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

}  // namespace detail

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

JsonValue::Type JsonValue::type() const {
  switch (typeChar()) {
    case 'n': return Type::null;
    case 't':
    case 'f': return Type::boolean;
    case 'l': return Type::signedInteger;
    case 'u': return Type::unsignedInteger;
    case 'd': return Type::floating;
    case '"': return Type::string;
    case '[': return Type::array;
    default: return Type::object;
  }
}

std::string_view JsonValue::kindText() const {
  switch (typeChar()) {
    case 'n': return "null";
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't':
    case 'f': return "a bool";
    case 'l':
    case 'u':
    case 'd': return "a number";
    default: return "something else";
  }
}

std::size_t JsonValue::size() const {
  if (!isArray()) return 0;
  if (savedCount() < detail::kCountSaturated) return savedCount();
  std::size_t n = 0;
  forEachElement([&](JsonValue) { ++n; });
  return n;
}

JsonValue JsonValue::element(std::size_t index) const {
  const std::uint64_t* e = word_ + 1;
  for (std::size_t i = 0; i < index; ++i) e = JsonValue(*tape_, e).next();
  return JsonValue(*tape_, e);
}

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

[[noreturn]] void throwNotJson() {
  throw DecodeError(DecodeError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
}

// Texts up to this size go to the parser unscanned: its own depth limit stops them, and what
// it allocates for them is small. Larger ones are scanned for depth first, so that a frame of
// brackets costs no more than the scan.
constexpr std::size_t kScanDepthAbove = 64 * 1024;
// The parser counts only containers that hold something, so at this depth everything it
// accepts nests at most kMaximumNesting deep (an empty innermost container adds one); what it
// refuses for depth is counted exactly and, when within the limit, read by a deeper parser.
constexpr std::size_t kParserDepth = JsonDocument::kMaximumNesting;
constexpr std::size_t kDeepParserDepth = JsonDocument::kMaximumNesting + 1;
// A parser that grew past this for one large text is not kept for the next.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

constexpr std::uint64_t tapeWord(char type, std::uint64_t payload) {
  return (static_cast<std::uint64_t>(static_cast<unsigned char>(type)) << 56) | payload;
}

}  // namespace

struct JsonDocument::Storage {
  simdjson::dom::parser parser;
  // For texts that nest exactly as deep as allowed, with a full container innermost.
  std::unique_ptr<simdjson::dom::parser> deepParser;
  std::unique_ptr<char[]> padded;  // the text with the parser's padding after it
  std::size_t paddedCapacity = 0;
  detail::Tape tape;
  // Texts the fast parser refuses are read again by nlohmann, whose verdict stands (it reads
  // integers beyond 64 bits as doubles, and skips a byte order mark); its result is laid out
  // here as the parser's tape would be.
  std::vector<std::uint64_t> ownWords;
  std::vector<std::uint8_t> ownStrings;

  void clear() {
    tape = {};
    ownWords.clear();
    ownStrings.clear();
  }

  bool kept() const {
    return parser.capacity() <= kKeptCapacity && (!deepParser || deepParser->capacity() <= kKeptCapacity) &&
           ownWords.capacity() <= kKeptCapacity / sizeof(std::uint64_t) && ownStrings.capacity() <= kKeptCapacity;
  }

  void useTape(const simdjson::dom::document& doc) {
    tape.words = doc.tape.get();
    tape.strings = doc.string_buf.get();
  }

  void addString(std::string_view text) {
    const std::size_t at = ownStrings.size();
    const auto length = static_cast<std::uint32_t>(text.size());
    ownStrings.resize(at + sizeof length + text.size() + 1);
    std::memcpy(ownStrings.data() + at, &length, sizeof length);
    if (!text.empty()) std::memcpy(ownStrings.data() + at + sizeof length, text.data(), text.size());
    ownStrings.back() = 0;
    ownWords.push_back(tapeWord('"', at));
  }

  void addNumber(char type, std::uint64_t bits) {
    ownWords.push_back(tapeWord(type, 0));
    ownWords.push_back(bits);
  }

  void add(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object: {
        const bool isArray = j.is_array();
        const std::size_t at = ownWords.size();
        ownWords.push_back(0);
        if (isArray) {
          for (const auto& child : j) add(child);
        } else {
          // A map: keys are already unique, the last one kept.
          for (const auto& [name, child] : j.items()) {
            addString(name);
            add(child);
          }
        }
        const std::uint64_t count = std::min<std::uint64_t>(j.size(), detail::kCountSaturated);
        ownWords.push_back(tapeWord(isArray ? ']' : '}', at));
        ownWords[at] = tapeWord(isArray ? '[' : '{', (count << 32) | ownWords.size());
        break;
      }
      case nlohmann::json::value_t::string: addString(j.get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::boolean: ownWords.push_back(tapeWord(j.get<bool>() ? 't' : 'f', 0)); break;
      case nlohmann::json::value_t::number_integer:
        addNumber('l', static_cast<std::uint64_t>(j.get_ref<const nlohmann::json::number_integer_t&>()));
        break;
      case nlohmann::json::value_t::number_unsigned:
        addNumber('u', j.get_ref<const nlohmann::json::number_unsigned_t&>());
        break;
      case nlohmann::json::value_t::number_float: {
        std::uint64_t bits;
        const double d = j.get_ref<const nlohmann::json::number_float_t&>();
        std::memcpy(&bits, &d, sizeof bits);
        addNumber('d', bits);
        break;
      }
      default: ownWords.push_back(tapeWord('n', 0)); break;
    }
  }

  void useOwn(const nlohmann::json& j) {
    ownWords.push_back(0);
    add(j);
    ownWords.push_back(tapeWord('r', 0));
    ownWords[0] = tapeWord('r', ownWords.size() - 1);
    tape.words = ownWords.data();
    tape.strings = ownStrings.data();
  }

  static simdjson::error_code run(simdjson::dom::parser& p, std::size_t depth, const char* padded,
                                  std::size_t length) {
    if (length > p.capacity() || p.max_depth() != depth) {
      if (p.allocate(std::max<std::size_t>(length, 4096), depth)) throwNotJson();
    }
    simdjson::dom::element root;
    return p.parse(padded, length, false).get(root);
  }

  void parse(std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (paddedCapacity < need) {
      padded.reset(new char[need]);
      paddedCapacity = need;
    }
    // An empty view may carry no pointer at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(padded.get(), text.data(), text.size());
    std::memset(padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    auto error = run(parser, kParserDepth, padded.get(), text.size());
    if (!error) {
      useTape(parser.doc);
      return;
    }
    if (error == simdjson::DEPTH_ERROR) {
      if (nestsDeeperThan(text, JsonDocument::kMaximumNesting)) throwNotJson();
      if (!deepParser) deepParser = std::make_unique<simdjson::dom::parser>();
      error = run(*deepParser, kDeepParserDepth, padded.get(), text.size());
      if (!error) {
        useTape(deepParser->doc);
        return;
      }
      if (error == simdjson::DEPTH_ERROR) throwNotJson();
    }
    // The fast parser stops at its first refusal, before it has seen the depth of the rest.
    if (text.size() <= kScanDepthAbove && nestsDeeperThan(text, JsonDocument::kMaximumNesting)) throwNotJson();
    const auto fallback = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (fallback.is_discarded()) throwNotJson();
    useOwn(fallback);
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
  if (!storage_ || !storage_->kept()) return;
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

JsonValue JsonDocument::root() const { return JsonValue(storage_->tape, storage_->tape.words + 1); }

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

namespace {

// A number as nlohmann writes it, for error texts.
std::string numberText(JsonValue value) {
  if (value.isSignedInteger()) return std::to_string(value.int64Value());
  if (value.isUnsignedInteger()) return std::to_string(value.uint64Value());
  return nlohmann::json(value.doubleValue()).dump();
}

// An integer within [min, max]. JSON integers come as signed or unsigned; other numbers as
// doubles, accepted only when integral. Ranges are tested before any conversion.
template <class Int>
Int readInteger(JsonValue value, const CodingPath& path, std::string_view typeName) {
  auto outOfRange = [&]() -> Int {
    throwDataCorrupted("Parsed JSON number <" + numberText(value) + "> does not fit in " + std::string(typeName) + ".",
                       path);
  };
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  if (value.isUnsignedInteger()) {
    const std::uint64_t u = value.uint64Value();
    if (u > static_cast<std::uint64_t>(hi)) return outOfRange();
    return static_cast<Int>(u);
  }
  if (value.isSignedInteger()) {
    const std::int64_t s = value.int64Value();
    if constexpr (std::is_unsigned_v<Int>) {
      if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(hi)) return outOfRange();
    } else {
      if (s < static_cast<std::int64_t>(lo) || s > static_cast<std::int64_t>(hi)) return outOfRange();
    }
    return static_cast<Int>(s);
  }
  if (value.isFloating()) {
    const double d = value.doubleValue();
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
  throwTypeMismatch(typeName, value, path);
}

}  // namespace

namespace detail {

std::uint32_t readUInt32Rest(JsonValue value, const CodingPath& path) {
  return readInteger<std::uint32_t>(value, path, "UInt32");
}

std::int32_t readInt32Rest(JsonValue value, const CodingPath& path) {
  return readInteger<std::int32_t>(value, path, "Int32");
}

std::int64_t readInt64Rest(JsonValue value, const CodingPath& path) {
  return readInteger<std::int64_t>(value, path, "Int");
}

double readDoubleRest(JsonValue value, const CodingPath& path) {
  if (value.isUnsignedInteger()) return static_cast<double>(value.uint64Value());
  if (value.isSignedInteger()) return static_cast<double>(value.int64Value());
  if (value.isFloating()) return value.doubleValue();
  throwTypeMismatch("a Double", value, path);
}

float readFloatRest(JsonValue value, const CodingPath& path) {
  if (!value.isNumber()) throwTypeMismatch("a Float", value, path);
  const double d = readDoubleRest(value, path);
  // Numbers that round to FLT_MAX are in range (FLT_MAX's own shortest text reads back a little
  // larger); from FLT_MAX plus half an ulp on they round to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (!(std::fabs(d) < kOverflow)) {
    throwDataCorrupted("Parsed JSON number <" + numberText(value) + "> does not fit in Float.", path);
  }
  if (d > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (d < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(d);
}

}  // namespace detail

Bytes readBytes(JsonValue value, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a Base64 string", value, path);
  auto bytes = base64Decode(value.stringValue());
  if (!bytes) throwDataCorrupted("Encountered Data is not valid Base64.", path);
  return std::move(*bytes);
}

std::size_t readEnumIndex(JsonValue value, std::span<const std::string_view> names, const CodingPath& path) {
  if (!value.isString()) throwTypeMismatch("a string", value, path);
  const std::string_view text = value.stringValue();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  throwDataCorrupted("Cannot initialize from invalid String value " + std::string(text), path);
}

}  // namespace brevanto::codec
