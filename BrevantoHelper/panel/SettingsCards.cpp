/*
 * Builds the panel's cards as Qt widgets and turns clicks into calls on their public callbacks.
 * Nothing here changes its own state on a click: the owner hears the callback and answers through
 * setVersion, setOpen, setDevices or setState, which update what is shown. The two folding cards
 * share FoldCard, whose addBodyRow places the rows below the fold. Callbacks are looked up at
 * click time, so they may be assigned after construction, and an unset one makes the click do
 * nothing.
 */
#include "panel/SettingsCards.h"

#include <QBoxLayout>

#include "controls/BrevantoToggle.h"
#include "controls/PillButton.h"
#include "menu/FoldRow.h"
#include "style/QtStyle.h"
#include "text/StringTable.h"

namespace brevanto {
namespace {

constexpr int kToggleRow = 40;
constexpr int kVersionRow = 34;
constexpr int kNotePadding = 10;

const StringTable& strings() { return StringTable::main(); }

}  // namespace

UpdateCard::UpdateCard(QWidget* parent) : Card(parent) {
    auto* row = new QWidget(this);
    row->setFixedHeight(kHeight);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new PanelLabel(qtext(strings().lookup("Update available")), TextStyle::body13(), Palette::ink(), row));
    // Starts empty and stays so until setVersion fills it.
    version_ = new PanelLabel(QString(), TextStyle::caption12(), Palette::muted(), row);
    texts->addWidget(version_);
    line->addLayout(texts);
    line->addStretch(1);
    install_ = new PillButton(qtext(strings().lookup("Install")), panelPill(PillButtonStyle::Kind::ink), row);
    connect(install_, &QAbstractButton::clicked, this, [this] {
        if (onInstall) onInstall();
    });
    line->addWidget(install_, 0, Qt::AlignVCenter);
    addRow(row);
}

void UpdateCard::setVersion(const std::string& version) {
    version_->setText(qtext(strings().format("Version %@", {version})));
}

// A click on the fold row is only reported; the card opens when the owner calls setOpen. Row and
// body get the same outset, which addBodyRow then takes back for ordinary rows.
FoldCard::FoldCard(const QString& title, QWidget* parent) : Card(parent) {
    fold_ = new FoldRow(title, std::nullopt, false, this);
    connect(fold_, &QAbstractButton::clicked, this, [this] {
        if (onToggle) onToggle();
    });
    addRow(fold_, FoldRow::kHoverOutset);
    body_ = new FoldBody(this);
    addRow(body_, FoldRow::kHoverOutset);
}

// Both parts take the same arguments so that the chevron and the rows stay in step; isOpen asks
// the body alone.
void FoldCard::setOpen(bool open, bool animated) {
    fold_->setOpen(open, animated);
    body_->setOpen(open, animated);
}

bool FoldCard::isOpen() const { return body_->isOpen(); }

// A row added while the card is on show is shown at once, so the panel's measurement that
// follows counts it.
void FoldCard::addBodyRow(QWidget* row, int outset) {
    // The body already reaches kHoverOutset beyond the padding, so the inset is what remains: with
    // kHoverOutset at 10, outset 0 gives 10 and lines up with the padding, while outset 10 gives 0
    // and fills the body's width.
    addInset(body_->rows(), row, FoldRow::kHoverOutset - outset);
    // A new child counts as hidden without anyone having asked for it, so it is shown; a row on
    // which hide() was called beforehand stays hidden.
    if (!row->isHidden() || !row->testAttribute(Qt::WA_WState_ExplicitShowHide)) row->show();
}

DeviceRow::DeviceRow(const PairedDevice& device, std::function<void()> remove, QWidget* parent)
    : QWidget(parent), id_(device.id) {
    setFixedHeight(kHeight);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    name_ = new LineLabel(qtext(device.name), TextStyle::body13(), Palette::ink(), this);
    // The stretch of 1 gives the name all the width the button leaves.
    line->addWidget(name_, 1, Qt::AlignVCenter);
    remove_ = new PillButton(qtext(strings().lookup("Remove")), panelPill(PillButtonStyle::Kind::outline), this);
    connect(remove_, &QAbstractButton::clicked, this, [remove = std::move(remove)] {
        if (remove) remove();
    });
    line->addWidget(remove_, 0, Qt::AlignVCenter);
}

DevicesCard::DevicesCard(QWidget* parent) : FoldCard(qtext(strings().lookup("Paired iPhones")), parent) {}

void DevicesCard::setDevices(const std::vector<PairedDevice>& devices) {
    foldRow()->setValue(QString::number(devices.size()));
    // An unchanged list keeps its row widgets. The count above is set either way, and an empty
    // list passes through to a rebuild that adds nothing.
    if (devices == shown_ && !rows_.empty()) return;
    shown_ = devices;
    clearLayout(body()->rows());
    // These pointers do not own the rows, so they are dropped together with the layout's contents.
    rows_.clear();
    for (const PairedDevice& device : devices) {
        addBodyRow(new Divider(body()->inner()));
        auto* row = new DeviceRow(
            device,
            [this, id = device.id] {
                if (onRemove) onRemove(id);
            },
            body()->inner());
        addBodyRow(row);
        rows_.push_back(row);
    }
    body()->updateGeometry();
}

std::string SettingsCard::versionText(const std::string& version, std::optional<std::int64_t> build) {
    // Only a missing build gives "-"; a build of 0 is printed as 0.
    return strings().format("Version %@ (%@)", {version, build ? std::to_string(*build) : std::string("-")});
}

SettingsCard::SettingsCard(QWidget* parent) : FoldCard(qtext(strings().lookup("Settings")), parent) {
    QWidget* inner = body()->inner();
    addBodyRow(new Divider(inner));
    // The order of the addToggle calls is fixed: openAtLogin() and the other accessors read
    // toggles_ by index, 0 to 3.
    addToggle("Open at login", &onOpensAtLogin);
    addBodyRow(new Divider(inner));
    addToggle("Allow new iPhones", &onAllowNewPhones);

    note_ = new QWidget(inner);
    auto* noteStack = new QVBoxLayout(note_);
    noteStack->setContentsMargins(0, 0, 0, kNotePadding);
    auto* note = new PanelLabel(
        qtext(strings().lookup(
            "New iPhones cannot pair while this is off. iPhones that are already paired stay connected.")),
        TextStyle::caption12(), Palette::muted(), note_);
    note->setWrapping(true);
    noteStack->addWidget(note);
    // Hidden before it is added, so that addBodyRow leaves it hidden; setState decides when it
    // appears.
    note_->hide();
    addBodyRow(note_);

    addBodyRow(new Divider(inner));
    addToggle("Look up covers at Apple", &onCoverLookup);
    addBodyRow(new Divider(inner));
    addToggle("Check for updates automatically", &onCheckUpdates);
    addBodyRow(new Divider(inner));
    log_ = new LogRow(inner);
    connect(log_, &QAbstractButton::clicked, this, [this] {
        if (onRevealLog) onRevealLog();
    });
    addBodyRow(log_, FoldRow::kHoverOutset);
    addBodyRow(new Divider(inner));

    auto* versionRow = new QWidget(inner);
    versionRow->setFixedHeight(kVersionRow);
    auto* line = new QHBoxLayout(versionRow);
    line->setContentsMargins(0, 0, 0, 0);
    version_ = new PanelLabel(QString(), TextStyle::caption12(), Palette::muted(), versionRow);
    line->addWidget(version_, 0, Qt::AlignVCenter);
    line->addStretch(1);
    checkNow_ = new PillButton(qtext(strings().lookup("Check now")), panelPill(PillButtonStyle::Kind::outline), versionRow);
    connect(checkNow_, &QAbstractButton::clicked, this, [this] {
        if (onCheckNow) onCheckNow();
    });
    line->addWidget(checkNow_, 0, Qt::AlignVCenter);
    addBodyRow(versionRow);
}

// Takes the address of the callback member, not a copy: the constructor runs while the callbacks
// are still empty, and a copy would never see the later assignment.
BrevantoToggle* SettingsCard::addToggle(const char* key, std::function<void(bool)>* setter) {
    BrevantoToggleStyle style;
    style.width = 38;
    style.height = 22;
    style.onLava = true;
    auto* toggle = new BrevantoToggle(qtext(strings().lookup(key)), style, body()->inner());
    toggle->setFixedHeight(kToggleRow);
    // The switch keeps nothing: a click only asks, and the model's answer comes back in setState.
    toggle->setSetter([setter](bool on) {
        if (*setter) (*setter)(on);
    });
    addBodyRow(toggle);
    toggles_.push_back(toggle);
    return toggle;
}

void SettingsCard::setState(const State& state) {
    openAtLogin()->setOn(state.opensAtLogin);
    allowNewPhones()->setOn(state.allowNewPhones);
    coverLookup()->setOn(state.coverLookup);
    checkUpdates()->setOn(state.checkUpdates);
    // With allowNewPhones false the note shows; this changes the body's height, hence the geometry
    // update below.
    note_->setVisible(!state.allowNewPhones);
    version_->setText(qtext(versionText(state.version, state.build)));
    body()->updateGeometry();
}

}  // namespace brevanto
