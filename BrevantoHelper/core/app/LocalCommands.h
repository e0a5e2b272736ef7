#pragma once

#include <optional>
#include <string>

namespace brevanto {

// The helper's commands for its own user, spoken to the running helper over its local channel
// (LocalChannel, LocalApproval).
class LocalCommands {
public:
    // Exit statuses of `brevanto-helper pairing`.
    enum Status : int {
        paired = 0,       // the phone was allowed and is paired
        failed = 1,       // no helper to ask, or it went away
        usage = 2,        // the command line is wrong
        declined = 3,     // declined here
        ended = 4,        // the request ended otherwise: expired, the phone gave up, declined on the panel
    };

    // `brevanto-helper pairing`: waits for a phone to ask to pair, shows its name, the code and
    // the time left, and asks allow or decline on `in`. On a terminal single keys answer and
    // the time counts down in place; otherwise lines ("allow", "decline", or a/d, y/n) answer.
    static int pairing(int in, int out);

    // A second start: asks the running helper to open its panel. True when it did, false when
    // it has none; none when it could not be asked (`why` says why).
    static std::optional<bool> openPanel(std::string& why);
};

}  // namespace brevanto
