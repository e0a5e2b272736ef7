#pragma once

#include <QWidget>

namespace brevanto {

// The capsule that names the connected Mac: a green dot and the name, on glass. The name is
// shown as it is, on one line, cut when too long; the pill keeps its height.
class ConnectionPillLabel : public QWidget {
public:
    ConnectionPillLabel(const QString& name, double height, QWidget* parent = nullptr);

    void setName(const QString& name);
    QString name() const { return name_; }
    // The name as drawn at the current width.
    QString shownName() const;

    QSize sizeHint() const override;

    static constexpr double kPadding = 14;
    static constexpr double kDot = 6;
    static constexpr double kSpacing = 7;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    double height_;
};

}  // namespace brevanto
