/*
 * Builds a one-line AppleScript that sets dark mode through System Events, runs it on the script
 * host and sorts the result into success, unavailable, not allowed or failed.
 */
#include "mac/ScriptAppearance.h"

namespace brevanto::mac {

namespace {

// The scripting system's number for an app the user did not allow to be scripted.
constexpr std::int64_t kNotAllowed = -1743;

}  // namespace

std::string ScriptAppearance::darkModeScript(bool dark) {
    return std::string("tell application \"System Events\" to tell appearance preferences to set dark mode to ") +
           (dark ? "true" : "false");
}

AppearanceOutcome ScriptAppearance::setDark(bool on) {
    using Kind = AppearanceOutcome::Kind;
    if (!scripts_) return {Kind::unavailable, "cannot create the script", std::nullopt};
    const ScriptOutcome outcome = scripts_->execute(darkModeScript(on));
    // Checked before the error, so a script that was never created counts as unavailable, not as a
    // failed run.
    if (!outcome.created) return {Kind::unavailable, "cannot create the script", std::nullopt};
    if (!outcome.error) return {};
    if (outcome.error->number == kNotAllowed) return {Kind::notAllowed, {}, std::nullopt};
    return {Kind::failed, outcome.error->message.value_or(""), outcome.error->number};
}

}  // namespace brevanto::mac
