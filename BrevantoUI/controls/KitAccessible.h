#pragma once

#include <QAccessible>
#include <QString>
#include <QStringList>

namespace brevanto {

// What a kit widget tells assistive technology beyond what Qt knows of a plain widget: its
// role, its value ("1" for a switch that is on, a percentage for a slider), a hint, its
// states and its actions. A widget that implements this gets an accessible interface built
// from it.
class KitAccessible {
public:
    virtual ~KitAccessible() = default;

    virtual QAccessible::Role accessibleRole() const = 0;
    virtual QString accessibleValue() const { return {}; }
    virtual QString accessibleHint() const { return {}; }
    virtual void accessibleState(QAccessible::State& /*state*/) const {}
    // Qt's action names (QAccessibleActionInterface::pressAction() and the like).
    virtual QStringList accessibleActions() const { return {}; }
    virtual void doAccessibleAction(const QString& /*name*/) {}

    // Installs the factory that builds these interfaces; every kit widget calls it.
    static void install();
};

}  // namespace brevanto
