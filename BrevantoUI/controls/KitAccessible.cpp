/*
 * Gives Qt an accessible interface for widgets that implement KitAccessible. install() registers
 * factory() with Qt, which calls it when it needs an interface for an object. The interface keeps
 * no copies: it asks the widget for its value, hint, role, states and actions at each query.
 */
#include "controls/KitAccessible.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>
#include <mutex>

namespace brevanto {
namespace {

class KitAccessibleWidget final : public QAccessibleWidget {
public:
    // Both pointers are the same object seen through two bases, so kit_ is good for as long as the
    // widget is.
    KitAccessibleWidget(QWidget* widget, KitAccessible* kit)
        : QAccessibleWidget(widget, kit->accessibleRole()), kit_(kit) {}

    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Value:
            return kit_->accessibleValue();
        case QAccessible::Description:
            return kit_->accessibleHint();
        case QAccessible::Name: {
            // A button that paints its own text would otherwise reach a screen reader unnamed.
            const QString name = QAccessibleWidget::text(t);
            // A name that Qt already finds, such as one set with setAccessibleName, goes before
            // the button's text.
            if (!name.isEmpty()) return name;
            if (auto* button = qobject_cast<QAbstractButton*>(widget())) return button->text();
            return name;
        }
        default:
            return QAccessibleWidget::text(t);
        }
    }
    QAccessible::Role role() const override { return kit_->accessibleRole(); }
    QAccessible::State state() const override {
        // Starts from Qt's own flags, such as disabled or invisible, so that a kit widget only
        // adds what is special to it.
        QAccessible::State s = QAccessibleWidget::state();
        kit_->accessibleState(s);
        return s;
    }
    QStringList actionNames() const override { return kit_->accessibleActions(); }
    void doAction(const QString& name) override { kit_->doAccessibleAction(name); }

private:
    KitAccessible* kit_;
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return nullptr;
    // KitAccessible is not a QObject, so this needs dynamic_cast. A null result leaves the object
    // to Qt's other factories.
    auto* kit = dynamic_cast<KitAccessible*>(widget);
    return kit ? new KitAccessibleWidget(widget, kit) : nullptr;
}

}  // namespace

void KitAccessible::install() {
    static std::once_flag once;
    // Each KitButton constructor comes through here, and the flag keeps the factory from being
    // registered again.
    std::call_once(once, [] { QAccessible::installFactory(factory); });
}

}  // namespace brevanto
