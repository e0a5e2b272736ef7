#pragma once

// Small pieces the panel's sections are built from: plain-text labels in a kit style, the
// card, dividers, inset rows and the body of a fold that opens with a spring.

#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "animation/AnimatedValue.h"
#include "controls/PillButton.h"
#include "style/Palette.h"
#include "style/TextStyle.h"

class QBoxLayout;
class QVBoxLayout;

namespace brevanto {

class FrameTicker;

// A label that never reads its text as markup: names come from phones. Its colour is a kit
// colour in the panel's dark appearance.
class PanelLabel : public QLabel {
public:
    PanelLabel(const QString& text, const TextStyle& style, const Color& colour, QWidget* parent = nullptr);
    // Wraps at the width it is given, growing in height.
    void setWrapping(bool wrap);
    void setColour(const Color& colour);
};

// The panel's pill buttons: 26 high, caption text, as wide as their label.
PillButtonStyle panelPill(PillButtonStyle::Kind kind);

// One line of plain text in a kit style, cut with an ellipsis when the width is short.
class LineLabel : public QWidget {
public:
    LineLabel(const QString& text, const TextStyle& style, const Color& colour, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // What fits the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    TextStyle style_;
    Color colour_;
};

// Removes every item of `layout`, deleting widgets once control returns to the event loop.
void clearLayout(QLayout* layout);

// Adds `widget` to `layout` inside a row with `inset` on the left and right; a hidden widget
// leaves the row empty, so it takes no room and adds no spacing.
void addInset(QBoxLayout* layout, QWidget* widget, int inset);

// A section's card: a rounded rectangle of radius 14 in ink at 0.08, as wide as the panel's
// content, with 4 points above and below its rows. Each row sits 14 points in from the card's
// sides, less the outset of a row whose highlight reaches beyond it.
class Card : public QWidget {
public:
    static constexpr int kPadding = 14;
    static constexpr int kVerticalPadding = 4;
    static constexpr double kRadius = 14;
    static constexpr double kFill = 0.08;

    explicit Card(QWidget* parent = nullptr);
    void addRow(QWidget* row, int outset = 0);
    QVBoxLayout* rows() const { return rows_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* rows_;
};

// A line 1 point high in ink at 0.08 across the card.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The rows under a fold row. Opening and closing move its height between 0 and its rows'
// height with the fold spring (0.25, 0.85) on the frame clock; `onHeightChanged` runs after
// every step so the panel can follow.
class FoldBody : public QWidget {
public:
    explicit FoldBody(QWidget* parent = nullptr);
    ~FoldBody() override;

    // The rows, laid out top to bottom with no spacing.
    QVBoxLayout* rows() const { return rows_; }
    QWidget* inner() const { return inner_; }

    void setOpen(bool open, bool animated);
    bool isOpen() const { return open_; }
    // How open it is now, 0 to 1.
    double fraction() const;
    bool animating() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

    std::function<void()> onHeightChanged;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void step();
    int innerHeight(int width) const;

    QWidget* inner_;
    QVBoxLayout* rows_;
    bool open_ = false;
    AnimatedValue amount_{0};
    std::weak_ptr<FrameTicker> ticker_;
};

}  // namespace brevanto
