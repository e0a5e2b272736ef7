#pragma once

// Values the helper shares with its server: who a control connection is, the pairing
// request the panel shows, the pairing result, and the pre-shared keys and TLS variant.

#include "link/ClientID.h"
#include "link/PairingRequest.h"
#include "link/PairingResult.h"
#include "link/Transport.h"
