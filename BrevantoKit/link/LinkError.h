#pragma once

// Errors of the link: the message channel's own cases and the network's errors
// (socket and TLS failures, with the library's own text).

#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace brevanto {

// The channel's own errors, in this order.
enum class ChannelError { unexpected, cancelled, timeout, closed };

class LinkError : public std::exception {
public:
    // `text` is only kept for `unexpected`.
    explicit LinkError(ChannelError kind, std::string text = {});
    static LinkError unexpected(std::string text) { return LinkError(ChannelError::unexpected, std::move(text)); }
    // A socket or TLS error; the text is the library's message for it, or `text` when given.
    static LinkError network(std::error_code code, std::string text = {});

    // The channel case, or none for a network error.
    std::optional<ChannelError> channelError() const { return channel_; }
    bool is(ChannelError kind) const { return channel_ == kind; }
    // The network error's code; empty for channel errors.
    std::error_code code() const { return code_; }
    // The text of `unexpected`, or the network error's message.
    const std::string& text() const { return text_; }

    // The form written into log lines: cancelled, timeout, closed, unexpected("bad length 0"),
    // or the network library's message.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and text; network errors compare by code.
    friend bool operator==(const LinkError& a, const LinkError& b);

private:
    LinkError() = default;

    std::optional<ChannelError> channel_;
    std::error_code code_;
    std::string text_;
    std::string description_;
};

using OptionalError = std::optional<LinkError>;

// "none" for no error, else the error's description.
std::string describeError(const OptionalError& error);

}  // namespace brevanto
