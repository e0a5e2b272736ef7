#pragma once

#include <map>
#include <mutex>

#include "link/SecretStore.h"

namespace brevanto {

// A SecretStore in memory, shared by whoever holds it (keep it in a shared_ptr). Every
// operation runs entirely under the store's own lock, so one instance serves several threads.
class MemoryStore final : public SecretStore {
public:
    MemoryStore() = default;
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    std::optional<Bytes> data(const std::string& key) const override;
    void set(const Bytes& bytes, const std::string& key) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;

private:
    mutable std::mutex lock_;
    std::map<std::string, Bytes> items_;
};

}  // namespace brevanto
