/*
 * Draws the tray panel and connects its controls to the host's actions. refresh() pulls the
 * current state through the source callbacks, builds a PanelModel from it and passes it to
 * render() only when it differs from model_, which describes what is on screen. render() empties
 * the column and builds all its rows anew, so no pointer to a row's widget may be kept from one
 * drawing to the next. Clicks go out through the action callbacks, and their effect comes back
 * with a later refresh. A source or action may be left unset.
 */
#include "desktop/panel_widget.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>

#include "desktop/desktop_widgets.h"

namespace moravel::desktop {
namespace {

// Created without a parent; the panel takes ownership when the line is added to its column.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* sectionTitle(const std::string& title) {
    // Upper-casing happens on the QString, which handles non-ASCII letters that a bytewise
    // conversion of the std::string would miss.
    QString upper = qtext(title).toUpper();
    auto* label = makeLabel("", Tint::secondary, -2, true);
    label->setText(upper);
    return label;
}

// The row is a widget of its own with zero margins, so it lines up with the plain labels in the
// column. The stretch pushes the value to the right edge.
QWidget* metricRow(const PanelModel::Metric& metric) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeLabel(metric.label, Tint::secondary));
    layout->addStretch();
    layout->addWidget(makeLabel(metric.value));
    return row;
}

}  // namespace

// The column must exist before refresh(), because render() fills it. That last call gives the
// panel its content before it is first shown.
DesktopPanelWidget::DesktopPanelWidget(DesktopSources sources, DesktopActions actions, QWidget* parent)
    : QWidget(parent),
      sources_(std::move(sources)),
      actions_(std::move(actions)),
      column_(new QVBoxLayout(this)) {
    setFixedWidth(340);
    column_->setContentsMargins(14, 14, 14, 14);
    column_->setSpacing(12);
    timer_.setInterval(500);
    connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
    refresh();
}

void DesktopPanelWidget::showEvent(QShowEvent* event) {
    // The timer stands still while the panel is hidden and first fires 500 ms after its start, so
    // without this call old content would be visible on opening.
    refresh();
    timer_.start();
    QWidget::showEvent(event);
}

void DesktopPanelWidget::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void DesktopPanelWidget::refresh() {
    // An unset source yields default values, so the panel can still be drawn without a host behind
    // it.
    const DesktopHostState host = sources_.host ? sources_.host() : DesktopHostState{};
    const auto activity = sources_.activity ? sources_.activity() : app::HostActivity::Snapshot{};
    const UpdateStatus update = sources_.update ? sources_.update() : UpdateStatus{};
    PanelModel model = PanelModel::make(host, activity, update, std::chrono::system_clock::now());
    // Redraw only on change, so that a click is never lost to a rebuild.
    if (model_ && *model_ == model) return;
    // The first call always gets here, as model_ is still empty. The model is moved into model_
    // only after drawing, since render() reads it by reference.
    render(model);
    model_ = std::move(model);
}

void DesktopPanelWidget::render(const PanelModel& model) {
    clearLayout(column_);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(makeLabel(productName, Tint::primary, 1, true));
    titleRow->addStretch();
    auto* status = makeLabel("● " + model.status.text, model.status.tint, -1, true);
    // Object names let a widget be looked up again after a rebuild has replaced it.
    status->setObjectName("status");
    titleRow->addWidget(status);
    column_->addLayout(titleRow);
    column_->addWidget(makeLabel(model.hostLine, Tint::secondary, -1));
    if (model.serverProblem) column_->addWidget(makeLabel(*model.serverProblem, Tint::red, -1, false, true));
    column_->addWidget(divider());

    column_->addWidget(sectionTitle("Model"));
    if (model.modelPlaceholder) column_->addWidget(makeLabel(*model.modelPlaceholder, Tint::secondary));
    if (model.mainModel) {
        auto* row = new QHBoxLayout;
        row->addWidget(makeLabel(*model.mainModel, Tint::primary, 0, true));
        row->addStretch();
        row->addWidget(makeLabel(model.mainModelMemory, Tint::secondary, -1));
        column_->addLayout(row);
    }
    if (model.alsoInMemory) column_->addWidget(makeLabel(*model.alsoInMemory, Tint::secondary, -1));
    if (model.missingModels) column_->addWidget(makeLabel(*model.missingModels, Tint::orange, -1));

    column_->addWidget(sectionTitle("Speed"));
    if (model.now) column_->addWidget(metricRow(*model.now));
    if (model.noReplies) column_->addWidget(makeLabel(*model.noReplies, Tint::secondary));
    for (const auto& m : model.lastReply) column_->addWidget(metricRow(m));

    column_->addWidget(sectionTitle("Active connections"));
    if (model.noPhoneConnected) column_->addWidget(makeLabel(*model.noPhoneConnected, Tint::secondary));
    for (const auto& phone : model.connected) {
        column_->addWidget(makeLabel(phone.name));
        column_->addWidget(makeLabel(phone.activity.text, phone.activity.tint, -1));
    }
    if (model.stillWorking) column_->addWidget(makeLabel(*model.stillWorking, Tint::secondary, -1));
    column_->addWidget(divider());

    auto* codeRow = new QHBoxLayout;
    codeRow->addWidget(sectionTitle("Pairing code"));
    codeRow->addStretch();
    auto* code = makeLabel(model.code, Tint::primary, 4, true, true);
    code->setObjectName("code");
    codeRow->addWidget(code);
    column_->addLayout(codeRow);
    if (model.pairingNotice) column_->addWidget(makeLabel(*model.pairingNotice, Tint::secondary, -1));
    for (const auto& phone : model.paired) {
        auto* row = new QHBoxLayout;
        row->addWidget(makeLabel(phone.name, Tint::primary, -1));
        row->addStretch();
        auto* remove = new QPushButton("Remove");
        // The phone's id is part of the name, so every Remove button can be found separately.
        remove->setObjectName(qtext("remove-" + phone.id.uuidString()));
        remove->setFlat(true);
        remove->setStyleSheet("color: #d70015;");
        // The id is captured by value: the click comes long after the loop variable and the model
        // reference have gone.
        connect(remove, &QPushButton::clicked, this, [this, id = phone.id] {
            if (actions_.forgetPhone) actions_.forgetPhone(id);
        });
        row->addWidget(remove);
        column_->addLayout(row);
    }

    auto* buttons = new QHBoxLayout;
    // In button text a single ampersand marks a shortcut key, so it is doubled to show one.
    auto* setup = new QPushButton("Setup && Downloads…");
    connect(setup, &QPushButton::clicked, this, [this] {
        if (actions_.openSetup) actions_.openSetup();
    });
    auto* check = new QPushButton("Check for Updates…");
    check->setObjectName("checkForUpdates");
    check->setEnabled(model.checkForUpdatesEnabled);
    connect(check, &QPushButton::clicked, this, [this] {
        if (actions_.checkForUpdates) actions_.checkForUpdates();
    });
    buttons->addWidget(setup);
    buttons->addStretch();
    buttons->addWidget(check);
    column_->addLayout(buttons);
    if (model.updateMessage)
        column_->addWidget(makeLabel(model.updateMessage->text, model.updateMessage->tint, -1, false, true));
    if (model.hostProblem) column_->addWidget(makeLabel(*model.hostProblem, Tint::red, -1, false, true));
    column_->addWidget(divider());

    auto* footer = new QHBoxLayout;
    auto* login = new QCheckBox("Open at Login");
    // Set before the signal is connected; otherwise filling in the current state would count as a
    // toggle and write the setting back to the host.
    login->setChecked(model.openAtLogin);
    connect(login, &QCheckBox::toggled, this, [this, login](bool on) {
        if (actions_.setLaunchAtLogin) actions_.setLaunchAtLogin(on);
        showRealState(login, sources_.host);
        // Put off until control returns to the event loop, because a refresh can clear the column
        // that holds this checkbox while its own signal is still being delivered. With the panel
        // as context, the call is dropped if the panel is destroyed first.
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    auto* quit = new QPushButton("Quit Moravel Desktop");
    connect(quit, &QPushButton::clicked, this, [this] {
        if (actions_.quit) actions_.quit();
    });
    footer->addWidget(login);
    footer->addStretch();
    footer->addWidget(quit);
    column_->addLayout(footer);
}

}  // namespace moravel::desktop
