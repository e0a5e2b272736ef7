/*
 * Reads the whole file, decodes it as a list of records and saves each one through the store,
 * counting those that succeed. The count decides whether the file is deleted and also goes into
 * the summary line. Each save has its own catch, so a failing record does not stop the ones after
 * it.
 */
#include "core/settings/LegacyMigration.h"
#include "support/FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "link/LogSafe.h"
#include "link/PairedDeviceStore.h"
#include "wire/Codec.h"

namespace brevanto {
namespace {

// One element of the file; every key is required, others are ignored.
struct Legacy {
    std::string id;
    std::string name;
    codec::Bytes key;
    double pairedAt = 0;  // seconds since 2001-01-01 00:00:00 UTC, like PairedDevice's

    static constexpr auto fields() {
        return std::tuple{codec::field("id", &Legacy::id), codec::field("name", &Legacy::name),
                          codec::field("key", &Legacy::key), codec::field("pairedAt", &Legacy::pairedAt)};
    }
};



}  // namespace

void LegacyMigration::run(const std::filesystem::path& file, const PairedDeviceStore& store, const LogFunction& log) {
    std::optional<std::string> text{std::in_place};
    if (readWholeFile(file, *text) != ReadOutcome::read) return;

    const std::optional<std::vector<Legacy>> records = codec::tryDecode<std::vector<Legacy>>(*text);
    // An undecodable file gives an empty list here, so the loop is skipped and the summary says 0
    // of 0.
    const std::vector<Legacy> list = records.value_or(std::vector<Legacy>{});

    std::size_t moved = 0;
    for (const Legacy& record : list) {
        const PairedDevice device{record.id, record.name, record.key, record.pairedAt};
        try {
            store.save(device);
            ++moved;
        } catch (const std::exception& error) {
            log("[keychain] could not move " + logSafe(record.name) + ": " + error.what());
        } catch (...) {
            log("[keychain] could not move " + logSafe(record.name) + ": unknown error");
        }
    }

    // 0 == 0 holds for an undecodable file too, so `records` must be tested to keep it; a decoded
    // empty list does delete the file. With 2 of 3 moved it stays, and the next run tries all 3
    // again.
    if (records && moved == list.size()) ::unlink(file.c_str());

    log("[keychain] moved " + std::to_string(moved) + " of " + std::to_string(list.size()) +
        " paired devices from the spike's JSON into the Keychain");
}

}  // namespace brevanto
