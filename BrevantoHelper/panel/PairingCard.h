#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "link/PairingRequest.h"
#include "panel/PanelParts.h"
#include "runtime/Executor.h"

namespace brevanto {

class PillButton;

// The code in Geist Mono 30 as two groups of three, and at the same baseline on the right
// "valid for m:ss" with its digits in cells of equal width so the text does not jitter as it
// counts down.
class CodeRow : public QWidget {
public:
    explicit CodeRow(QWidget* parent = nullptr);

    void setCode(const std::string& code);
    void setCountdown(const QString& text);
    const QString& shownCode() const { return code_; }
    const QString& countdown() const { return countdown_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString code_;
    QString countdown_;
};

// The request of a phone waiting for approval: its name, the code with its countdown, a hint
// that changes once the phone has proved the code, and "Decline" and "Allow iPhone".
class PairingCard : public Card {
public:
    static constexpr Duration kTick = std::chrono::seconds(1);

    PairingCard(MainLoopPtr loop, QWidget* parent = nullptr);
    ~PairingCard() override;

    // Shows the request (the countdown then refreshes every second on the loop's clock), or
    // hides the card and stops its timer.
    void setRequest(const std::optional<PairingRequest>& request);

    std::function<void()> onDecline;
    std::function<void()> onAllow;

    PanelLabel* title() const { return title_; }
    CodeRow* codeRow() const { return code_; }
    PanelLabel* hint() const { return hint_; }
    PillButton* declineButton() const { return decline_; }
    PillButton* allowButton() const { return allow_; }
    bool ticking() const { return timer_ != 0; }

private:
    void tick();
    void stopTimer();

    MainLoopPtr loop_;
    std::optional<PairingRequest> request_;
    TimerID timer_ = 0;
    PanelLabel* title_;
    CodeRow* code_;
    PanelLabel* hint_;
    PillButton* decline_;
    PillButton* allow_;
};

}  // namespace brevanto
