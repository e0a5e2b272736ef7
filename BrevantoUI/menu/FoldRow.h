#pragma once

#include <optional>

#include "menu/MenuRow.h"

namespace brevanto {

// The header of a section that folds open: a title, an optional value such as a count, and a
// chevron that points down while open. 40 high; its hover highlight reaches 10 points beyond
// the row on each side, so the widget is the row plus those 10 points: place it 10 points
// further out than the row.
class FoldRow : public MenuRow {
public:
    static constexpr int kHeight = 40;
    static constexpr int kHoverOutset = 10;

    FoldRow(const QString& title, std::optional<QString> value, bool open, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setValue(std::optional<QString> value);
    // Turns the chevron at once, or with the section's fold spring (0.25, 0.85) when `animated`.
    void setOpen(bool open, bool animated = false);
    bool isOpen() const { return open_; }
    // The chevron's rotation now: 0 closed, 90 open.
    double chevronAngle() const { return chevron_.value(); }
    const std::optional<QString>& value() const { return value_; }

    // The highlight, when shown, in widget coordinates, and its current alpha of ink.
    QRectF hoverRect() const { return QRectF(rect()); }
    double hoverAlpha() const { return hover_.value(); }

    QSize sizeHint() const override;

    QString accessibleValue() const override { return value_.value_or(QString()); }
    QString accessibleHint() const override;

protected:
    // A row of the same shape with other content (the log row).
    FoldRow(const QString& title, QWidget* parent);
    void hoverChanged() override;
    void paintEvent(QPaintEvent* event) override;
    // What sits at the trailing end: the value and the chevron.
    virtual double trailingWidth() const;
    virtual void paintTrailing(QPainter& painter, const QRectF& row, const QColor& muted);

private:
    std::optional<QString> value_;
    bool open_ = false;
    WidgetAnimation hover_;
    WidgetAnimation chevron_;
};

// The "Show log" row of the settings: the fold row's layout with the folder icon.
class LogRow : public FoldRow {
public:
    explicit LogRow(QWidget* parent = nullptr);

    QString accessibleValue() const override { return {}; }
    QString accessibleHint() const override { return {}; }

protected:
    double trailingWidth() const override;
    void paintTrailing(QPainter& painter, const QRectF& row, const QColor& muted) override;
};

}  // namespace brevanto
