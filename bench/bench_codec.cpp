// Encoding and decoding of the envelopes that travel most: a ping, the audio state, a
// window snapshot and a cover; the same documents written by RapidJSON and parsed by RapidJSON
// and simdjson in the same run, as the floor for ours. Messages per second and bytes (of JSON)
// per second.
//
// Names: BM_Encode/<codec>/<document>, BM_Decode/<codec>/<document>. "ours" encodes from and
// decodes to the message values; "rapidjson" writes the same values through its Writer (Base64
// by our encoder, as it has none) and parses into its DOM; "simdjson" parses into its DOM.
// BM_DecodeValues/simdjson/<document> also reads the message values out of simdjson's DOM
// (strings copied, numbers range-checked, Base64 by our decoder), as a caller that needs the
// values must: the same job as ours, shown beside the bare parses.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <optional>
#include <random>
#include <string>

#include "wire/Message.h"

namespace brevanto {
namespace {

AudioState sixDevices() {
    std::vector<AudioDevice> outputs{
        {73, "MacBook Pro Speakers", "BuiltInSpeakerDevice", "bltn"},
        {91, "AirPods Pro", "A4-C3-F0-11-22-33:output", "blue"},
        {104, "LG UltraFine Display Audio", "AppleUSBAudioEngine:LG Electronics:LG UltraFine Display Audio:1", "usb"},
        {118, "Studio Display Speakers", "AppleDisplayAudioEngine:0610-AE3A", "dprt"},
    };
    std::vector<AudioDevice> inputs{
        {80, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", "bltn"},
        {92, "AirPods Pro", "A4-C3-F0-11-22-33:input", "blue"},
    };
    AudioState state(outputs, inputs, 91, 80, 0.42f, true, false, true, false, "mute");
    state.levelMeter = true;
    state.musicAirPlay = MusicAirPlay{{"Kitchen"}, 0.6f, false, std::nullopt};
    return state;
}

WindowSnapshot fortyWindows() {
    WindowSnapshot snapshot;
    snapshot.displays.push_back({1, "Built-in Retina Display", {0, 0, 1512, 982}, {0, 25, 1512, 957}, true});
    snapshot.displays.push_back({2, "LG UltraFine", {1512, 0, 2560, 1440}, {1512, 25, 2560, 1415}, false});
    const char* apps[] = {"Safari", "Mail", "Xcode", "Terminal", "Music", "Notes", "Slack", "Preview"};
    for (int i = 0; i < 40; ++i) {
        WindowInfo window;
        window.ref = {1000 + i / 5, static_cast<std::uint32_t>(4000 + i)};
        window.app = apps[i % 8];
        window.bundleID = "com.example." + std::string(apps[i % 8]);
        window.cgTitle = "Document " + std::to_string(i) + " — " + window.app;
        if (i % 3 == 0) window.axTitle = "Document " + std::to_string(i) + ".txt";
        window.frame = {40.0 + i * 7.5, 60.0 + i * 3.25, 900.5, 640.0};
        window.displayID = i % 4 == 0 ? 2 : 1;
        if (i % 10 == 9) window.minimized = true;
        snapshot.windows.push_back(std::move(window));
    }
    snapshot.accessibilityTrusted = true;
    snapshot.desktopShown = false;
    return snapshot;
}

msg::cover coverOf64KiB() {
    codec::Bytes data(64 * 1024);
    std::mt19937 random(7);  // compressed image bytes look random
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    return msg::cover{"4D1A2B3C5E6F7081", data};
}

Envelope envelopeFor(int which) {
    switch (which) {
        case 0: return Envelope{17, msg::ping{}};
        case 1: return Envelope{0, msg::audio{sixDevices()}};
        case 2: return Envelope{0, msg::windows{fortyWindows()}};
        default: return Envelope{23, coverOf64KiB()};
    }
}

struct Document {
    const char* name;
    Envelope envelope;
};

const std::vector<Document>& documents() {
    static const std::vector<Document> all{{"ping", envelopeFor(0)},
                                           {"audio6", envelopeFor(1)},
                                           {"windows40", envelopeFor(2)},
                                           {"cover64k", envelopeFor(3)}};
    return all;
}

// The message values written through RapidJSON's Writer, walking the same field tables.
template <class W, class T>
void rapidWrite(W& w, const T& value);

template <class W, class T, class M>
void rapidField(W& w, const T& record, const codec::Field<T, M>& f) {
    const M& v = record.*(f.member);
    if constexpr (codec::IsOptional<M>::value) {
        if (!v) return;
        w.Key(f.key.data(), static_cast<rapidjson::SizeType>(f.key.size()));
        rapidWrite(w, *v);
    } else {
        w.Key(f.key.data(), static_cast<rapidjson::SizeType>(f.key.size()));
        rapidWrite(w, v);
    }
}

template <class W, class T>
void rapidWrite(W& w, const T& value) {
    if constexpr (std::is_same_v<T, Envelope>) {
        w.StartObject();
        w.Key("id");
        w.Uint(value.id);
        w.Key("message");
        rapidWrite(w, value.message);
        w.EndObject();
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    } else if constexpr (std::is_same_v<T, codec::Bytes>) {
        const std::string text = codec::base64Encode(value);
        w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        w.Uint(value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        w.Int(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        w.Int64(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.Double(value);
    } else if constexpr (codec::NamedEnum<T>) {
        const std::string_view name = codec::rawValue(value);
        w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    } else if constexpr (codec::OneKeyUnion<T>) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                w.StartObject();
                w.Key(C::tag.data(), static_cast<rapidjson::SizeType>(C::tag.size()));
                rapidWrite(w, c);
                w.EndObject();
            },
            value.value);
    } else if constexpr (codec::Record<T>) {
        w.StartObject();
        std::apply([&](const auto&... f) { (rapidField(w, value, f), ...); }, T::fields());
        w.EndObject();
    } else {
        w.StartArray();
        for (const auto& e : value) rapidWrite(w, e);
        w.EndArray();
    }
}

void setCounters(benchmark::State& state, std::size_t bytesPerItem) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerItem));
    state.counters["json_bytes"] = static_cast<double>(bytesPerItem);
}

void encodeOurs(benchmark::State& state, const Envelope& envelope) {
    for (auto _ : state) {
        std::string text = encodeEnvelope(envelope);
        benchmark::DoNotOptimize(text);
    }
    setCounters(state, encodeEnvelope(envelope).size());
}

void encodeRapid(benchmark::State& state, const Envelope& envelope) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        rapidWrite(writer, envelope);
        std::string text(buffer.GetString(), buffer.GetSize());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    setCounters(state, bytes);
}

void decodeOurs(benchmark::State& state, const Envelope& envelope) {
    const std::string text = encodeEnvelope(envelope);
    for (auto _ : state) {
        auto decoded = tryDecodeEnvelope(text);
        if (!decoded) {
            state.SkipWithError("the envelope did not decode");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    if (tryDecodeEnvelope(text) != envelope) state.SkipWithError("the envelope did not come back whole");
    setCounters(state, text.size());
}

// The message values read out of simdjson's DOM, walking the same field tables. Checks what
// a caller must (types, ranges, required fields); false on anything else.
template <class T>
bool simdRead(simdjson::dom::element e, T& out);

template <class T>
bool simdRecord(simdjson::dom::element e, T& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object)) return false;
  constexpr auto table = T::fields();
  constexpr std::size_t n = std::tuple_size_v<std::remove_const_t<decltype(table)>>;
  std::uint64_t seen = 0;
  for (auto [key, value] : object) {
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_cast<void>(((std::get<I>(table).key == key
                              ? (ok = simdRead(value, out.*(std::get<I>(table).member)), seen |= 1ull << I, true)
                              : false) ||
                         ...));
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
  }
  // Required fields must be there.
  bool complete = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((complete = complete && (codec::IsOptional<std::remove_reference_t<decltype(out.*(std::get<I>(table).member))>>::value ||
                              (seen & (1ull << I)))),
     ...);
  }(std::make_index_sequence<n>{});
  return complete;
}

template <class T>
bool simdRead(simdjson::dom::element e, T& out) {
  if constexpr (std::is_same_v<T, Envelope>) {
    simdjson::dom::object object;
    std::uint64_t id;
    simdjson::dom::element message;
    if (e.get_object().get(object) || object["id"].get_uint64().get(id) || id > UINT32_MAX ||
        object["message"].get(message)) {
      return false;
    }
    out.id = static_cast<std::uint32_t>(id);
    return simdRead(message, out.message);
  } else if constexpr (codec::IsOptional<T>::value) {
    if (e.is_null()) {
      out.reset();
      return true;
    }
    return simdRead(e, out.emplace());
  } else if constexpr (std::is_same_v<T, bool>) {
    return !e.get_bool().get(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    if (e.get_string().get(text)) return false;
    out.assign(text.data(), text.size());
    return true;
  } else if constexpr (std::is_same_v<T, codec::Bytes>) {
    std::string_view text;
    if (e.get_string().get(text)) return false;
    auto bytes = codec::base64Decode(text);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    std::uint64_t v;
    if (e.get_uint64().get(v) || v > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    std::int64_t v;
    if (e.get_int64().get(v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return !e.get_int64().get(out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v;
    if (e.get_double().get(v)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (codec::NamedEnum<T>) {
    std::string_view text;
    if (e.get_string().get(text)) return false;
    const auto value = codec::fromRawValue<T>(text);
    if (!value) return false;
    out = *value;
    return true;
  } else if constexpr (codec::OneKeyUnion<T>) {
    using Table = codec::detail::UnionTable<typename T::Variant>;
    simdjson::dom::object object;
    if (e.get_object().get(object) || object.size() != 1) return false;
    const auto [key, payload] = *object.begin();
    const std::size_t index = Table::caseIndex(key);
    if (index == Table::kNoCase) return false;
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_cast<void>(((index == I ? (ok = simdRecord(payload, out.value.template emplace<I>()), true) : false) || ...));
    }(std::make_index_sequence<std::variant_size_v<typename T::Variant>>{});
    return ok;
  } else if constexpr (codec::Record<T>) {
    return simdRecord(e, out);
  } else {
    simdjson::dom::array array;
    if (e.get_array().get(array)) return false;
    out.clear();
    out.reserve(array.size());
    for (simdjson::dom::element item : array) {
      if (!simdRead(item, out.emplace_back())) return false;
    }
    return true;
  }
}

void decodeSimdValues(benchmark::State& state, const Envelope& envelope) {
  const simdjson::padded_string text(encodeEnvelope(envelope));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    std::optional<Envelope> decoded(Envelope{0, msg::ping{}});
    if (parser.parse(text).get(root) || !simdRead(root, *decoded)) {
      state.SkipWithError("simdjson did not read the envelope");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  {
    simdjson::dom::element root;
    Envelope decoded{0, msg::ping{}};
    if (parser.parse(text).get(root) || !simdRead(root, decoded) || decoded != envelope) {
      state.SkipWithError("simdjson did not read the envelope whole");
    }
  }
  setCounters(state, text.size());
}

void decodeRapid(benchmark::State& state, const Envelope& envelope) {
    const std::string text = encodeEnvelope(envelope);
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(text.data(),
                                                                                              text.size());
        if (doc.HasParseError()) {
            state.SkipWithError("RapidJSON refused the text");
            break;
        }
        benchmark::DoNotOptimize(doc);
    }
    setCounters(state, text.size());
}

void decodeSimd(benchmark::State& state, const Envelope& envelope) {
    const simdjson::padded_string text(encodeEnvelope(envelope));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text).get(root)) {
            state.SkipWithError("simdjson refused the text");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    setCounters(state, text.size());
}

void registerAll() {
    for (const auto& d : documents()) {
        const std::string name = d.name;
        const Envelope* e = &d.envelope;
        benchmark::RegisterBenchmark(("BM_Encode/ours/" + name).c_str(), [e](benchmark::State& s) { encodeOurs(s, *e); });
        benchmark::RegisterBenchmark(("BM_Encode/rapidjson/" + name).c_str(),
                                     [e](benchmark::State& s) { encodeRapid(s, *e); });
        benchmark::RegisterBenchmark(("BM_Decode/ours/" + name).c_str(), [e](benchmark::State& s) { decodeOurs(s, *e); });
        benchmark::RegisterBenchmark(("BM_Decode/rapidjson/" + name).c_str(),
                                     [e](benchmark::State& s) { decodeRapid(s, *e); });
        benchmark::RegisterBenchmark(("BM_Decode/simdjson/" + name).c_str(),
                                     [e](benchmark::State& s) { decodeSimd(s, *e); });
        benchmark::RegisterBenchmark(("BM_DecodeValues/simdjson/" + name).c_str(),
                                     [e](benchmark::State& s) { decodeSimdValues(s, *e); });
    }
}

}  // namespace
}  // namespace brevanto

int main(int argc, char** argv) {
    brevanto::registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
