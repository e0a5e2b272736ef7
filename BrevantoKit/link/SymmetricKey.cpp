#include "link/SymmetricKey.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brevanto {

SymmetricKey::SymmetricKey(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
    if (size_ > 0) {
        data_ = std::make_unique<std::uint8_t[]>(size_);
        std::memcpy(data_.get(), bytes.data(), size_);
    }
}

SymmetricKey SymmetricKey::random(std::size_t size) {
    SymmetricKey key;
    if (size == 0)
        return key;
    key.data_ = std::make_unique<std::uint8_t[]>(size);
    key.size_ = size;
    // No usable randomness means no safe key at all; there is nothing sound
    // to continue with.
    // The kernel's generator, which OpenSSL's own is seeded from: a key made at start-up does
    // not set up OpenSSL's random generator, configuration and providers.
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = getrandom(key.data_.get() + done, size - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) std::abort();
        done += static_cast<std::size_t>(got);
    }
    return key;
}

SymmetricKey::SymmetricKey(const SymmetricKey& other) : SymmetricKey(other.bytes()) {}

SymmetricKey& SymmetricKey::operator=(const SymmetricKey& other) {
    if (this != &other) {
        SymmetricKey copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SymmetricKey::SymmetricKey(SymmetricKey&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
    other.size_ = 0;
}

SymmetricKey& SymmetricKey::operator=(SymmetricKey&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

SymmetricKey::~SymmetricKey() { wipe(); }

void SymmetricKey::wipe() noexcept {
    if (data_)
        OPENSSL_cleanse(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
    if (a.size_ != b.size_)
        return false;
    if (a.size_ == 0)
        return true;
    return CRYPTO_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
}

} // namespace brevanto
