// The CPU cost of one whole pairing: both ends' engines from fresh key pairs to the agreed
// key, with every message encoded and decoded as it would cross the wire. No network and
// no wait for the user.
#include <benchmark/benchmark.h>

#include "link/PairingInitiator.h"
#include "link/PairingResponder.h"

namespace brevanto {
namespace {

PairingMessage across(const PairingMessage& message) { return PairingMessage::decode(message.encode()); }

void BM_PairingWhole(benchmark::State& state) {
    for (auto _ : state) {
        PairingInitiator phone("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", "Bench iPhone");
        PairingResponder helper("B1A2C3D4-E5F6-4788-99AA-BBCCDDEEFF00", "Bench Mac");
        const PairingMessage offer = helper.handleStart(across(phone.start()));
        const PairingMessage reveal = phone.handle(across(offer));
        const PairingCode shown = helper.handleReveal(across(reveal));
        // The user reads the code on the Mac and types it on the phone.
        const PairingMessage confirm = phone.confirm(shown.digits());
        const auto confirmation = helper.handleConfirm(across(confirm));
        const PairingResult result = phone.finish(across(confirmation.reply));
        benchmark::DoNotOptimize(result);
        if (!(result.key == confirmation.result.key)) {
            state.SkipWithError("the two ends agreed on different keys");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PairingWhole)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevanto

BENCHMARK_MAIN();
