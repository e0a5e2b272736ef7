/*
 * Builds two separate kinds of LinkError, a channel case without a code or a network code without
 * a case, and fixes the log text at construction so that description() and what() only hand it
 * out.
 */
#include "link/LinkError.h"

namespace brevanto {

namespace {
const char* caseName(ChannelError kind) {
    switch (kind) {
        case ChannelError::unexpected: return "unexpected";
        case ChannelError::cancelled: return "cancelled";
        case ChannelError::timeout: return "timeout";
        case ChannelError::closed: return "closed";
    }
    return "?";
}
}  // namespace

LinkError::LinkError(ChannelError kind, std::string text) : channel_(kind) {
    if (kind == ChannelError::unexpected) {
        text_ = std::move(text);
        description_ = std::string(caseName(kind)) + "(\"" + text_ + "\")";
    } else {
        description_ = caseName(kind);
    }
}

LinkError LinkError::network(std::error_code code, std::string text) {
    LinkError e;
    e.code_ = code;
    e.text_ = text.empty() ? code.message() : std::move(text);
    e.description_ = e.text_;
    return e;
}

bool operator==(const LinkError& a, const LinkError& b) {
    // An empty optional differs from every case, so a channel error never equals a network error;
    // past this line both are of the same kind.
    if (a.channel_ != b.channel_) return false;
    if (a.channel_) return a.text_ == b.text_;
    // The same errno from Asio (system category) and from <system_error> (generic) is equal.
    return a.code_.default_error_condition() == b.code_.default_error_condition();
}

std::string describeError(const OptionalError& error) { return error ? error->description() : "none"; }

}  // namespace brevanto
