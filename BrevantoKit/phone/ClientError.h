// What the phone-side clients complete with: a value, or the error that ended the
// operation. The error is either one of the link's (the channel's own cases, or a
// socket or TLS error with its text) or a pairing step's.
//
//   client->connect([](Result<std::string> r) {
//       if (r) show(r.value());
//       else if (r.error() == ClientError(ChannelError::timeout)) retry();
//   });
#pragma once

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "link/LinkError.h"
#include "link/PairingError.h"

namespace brevanto {

class ClientError {
public:
    ClientError(LinkError error) : value_(std::move(error)) {}
    ClientError(PairingError error) : value_(std::move(error)) {}
    ClientError(ChannelError kind) : value_(LinkError(kind)) {}

    // The link error, or null for a pairing error.
    const LinkError* linkError() const { return std::get_if<LinkError>(&value_); }
    const PairingError* pairingError() const { return std::get_if<PairingError>(&value_); }
    bool is(ChannelError kind) const {
        const LinkError* e = linkError();
        return e != nullptr && e->is(kind);
    }

    // "closed", "unexpected(\"bad length 0\")", "rejected(\"busy\")", or the network's text.
    std::string description() const;

    friend bool operator==(const ClientError& a, const ClientError& b);

private:
    std::variant<LinkError, PairingError> value_;
};

std::ostream& operator<<(std::ostream& out, const ClientError& error);

// A value or the error that replaced it.
template <class T>
class Result {
public:
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    Result(ClientError error) : value_(std::in_place_index<1>, std::move(error)) {}
    Result(LinkError error) : Result(ClientError(std::move(error))) {}
    Result(PairingError error) : Result(ClientError(std::move(error))) {}
    Result(ChannelError kind) : Result(ClientError(kind)) {}

    bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Throws std::logic_error when there is no value.
    const T& value() const& {
        if (!ok()) throw std::logic_error("Result: no value: " + error().description());
        return std::get<0>(value_);
    }
    T&& value() && {
        if (!ok()) throw std::logic_error("Result: no value: " + error().description());
        return std::get<0>(std::move(value_));
    }
    // Throws std::logic_error when there is no error.
    const ClientError& error() const {
        if (ok()) throw std::logic_error("Result: no error");
        return std::get<1>(value_);
    }

private:
    std::variant<T, ClientError> value_;
};

// Success without a value, or the error.
template <>
class Result<void> {
public:
    Result() = default;
    Result(ClientError error) : error_(std::move(error)) {}
    Result(LinkError error) : error_(ClientError(std::move(error))) {}
    Result(PairingError error) : error_(ClientError(std::move(error))) {}
    Result(ChannelError kind) : error_(ClientError(kind)) {}
    // The form in which a channel reports its setup.
    static Result fromOptional(OptionalError error) {
        if (error) return Result(std::move(*error));
        return Result();
    }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const ClientError& error() const {
        if (!error_) throw std::logic_error("Result: no error");
        return *error_;
    }

private:
    std::optional<ClientError> error_;
};

}  // namespace brevanto
