#pragma once

#include <QWidget>
#include <memory>

namespace brevanto {

class HelperModel;

// The panel's root view, built once with the model. This stand-in only draws the panel's
// frame at the content's starting size; the sections come with the panel's own views.
class MenuView : public QWidget {
public:
    static constexpr int kWidth = 320;
    static constexpr int kInitialContentHeight = 480;

    explicit MenuView(std::shared_ptr<HelperModel> model, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<HelperModel> model_;
};

}  // namespace brevanto
