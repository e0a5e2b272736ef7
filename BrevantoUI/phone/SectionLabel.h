#pragma once

#include <QWidget>

#include "controls/KitAccessible.h"

namespace brevanto {

// A section's caption: muted body text across the full width, read as a heading.
class SectionLabel : public QWidget, public KitAccessible {
public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);

    QString text() const { return text_; }
    QSize sizeHint() const override;

    QAccessible::Role accessibleRole() const override { return QAccessible::Heading; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

}  // namespace brevanto
