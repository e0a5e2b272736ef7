#pragma once

#include <functional>

#include "menu/MenuRow.h"

class QShortcut;

namespace brevanto {

// The panel's last row: "Quit Brevanto" with its key, Ctrl+Q. A click, or Ctrl+Q anywhere in
// the row's window, ends the application through the terminator. The widget is the button
// plus 4 points on each side.
class QuitRow : public MenuRow {
public:
    using Terminator = std::function<void()>;

    static constexpr int kHeight = 32;
    static constexpr int kOutset = 4;
    static constexpr const char* kKeyLabel = "Ctrl+Q";

    // The default terminator is the application's normal quit.
    explicit QuitRow(Terminator terminate = {}, QWidget* parent = nullptr);

    double hoverAlpha() const { return hovered() ? 0.10 : 0; }
    QShortcut* shortcut() const { return shortcut_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void quit();

    Terminator terminate_;
    QShortcut* shortcut_;
};

}  // namespace brevanto
