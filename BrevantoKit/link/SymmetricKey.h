#pragma once

// A secret key held in memory: the bytes are wiped when the key is destroyed
// or overwritten, compared in constant time, and have no text or stream form
// so they cannot end up in a log line by accident.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brevanto {

using Bytes = std::vector<std::uint8_t>;

class SymmetricKey {
public:
    SymmetricKey() = default;                       // empty: no bytes
    explicit SymmetricKey(std::span<const std::uint8_t> bytes);

    // `size` bytes from the system's secure random source (32: 256 bits).
    static SymmetricKey random(std::size_t size = 32);

    SymmetricKey(const SymmetricKey& other);
    SymmetricKey& operator=(const SymmetricKey& other);
    SymmetricKey(SymmetricKey&& other) noexcept;    // leaves `other` empty
    SymmetricKey& operator=(SymmetricKey&& other) noexcept;
    ~SymmetricKey();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

    // A plain copy, for code that must hand the bytes on (Base64 in a store
    // record, a TLS PSK callback). The caller owns wiping it.
    Bytes copyBytes() const { return Bytes(bytes().begin(), bytes().end()); }

    // Constant time over the bytes; keys of different sizes are unequal.
    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);

private:
    void wipe() noexcept;

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

} // namespace brevanto
