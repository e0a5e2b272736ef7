#pragma once

#include <QWidget>

#include "controls/KitAccessible.h"

namespace brevanto {

// A short status on the phone's screens, 36 high: "waiting" is a muted ring and text flush
// with the leading edge, without outline or fill; "demo" is an info icon and text in an
// outlined capsule. Read as one element.
class StatusPill : public QWidget, public KitAccessible {
public:
    enum class Kind { waiting, demo };

    StatusPill(const QString& text, Kind kind, QWidget* parent = nullptr);

    struct Padding {
        double leading;
        double trailing;
    };
    static Padding padding(Kind kind) { return kind == Kind::demo ? Padding{10, 14} : Padding{0, 8}; }
    static double spacing(Kind kind) { return kind == Kind::demo ? 8 : 7; }

    Kind kind() const { return kind_; }
    QString text() const { return text_; }
    QSize sizeHint() const override;

    QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }

    static constexpr double kHeight = 36;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double markWidth() const;

    QString text_;
    Kind kind_;
};

}  // namespace brevanto
