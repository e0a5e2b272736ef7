// Service-wide constants both ends of the link share.
#pragma once

#include <cstdint>
#include <string_view>

namespace brevanto {

struct BrevantoService {
  // Bonjour service types of the control and pairing services.
  static constexpr std::string_view controlType = "_brevanto._tcp";
  static constexpr std::string_view pairingType = "_brevantopair._tcp";
  // Protocol version, sent in `welcome` and as the TXT entry "v".
  static constexpr std::int64_t version = 3;
};

}  // namespace brevanto
