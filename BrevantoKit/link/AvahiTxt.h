#pragma once

// Internal to link/ (and its fuzz target): a TXT record from Avahi's string list.

#include <avahi-common/strlst.h>

#include "link/Advertiser.h"

namespace brevanto {

// The entries in the list's order: "key=value", or a bare "key" with an empty value. An
// entry without a key is skipped, and a key given twice counts with its first value.
TxtRecord txtRecordOf(AvahiStringList* list);

}  // namespace brevanto
