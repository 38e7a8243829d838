/*
 * Provides the small Qt pieces the desktop windows are built from: tinted labels, emptied layouts,
 * a painted icon, a toggle put back to the host's state and the opening of links. The functions
 * keep no state between calls. makeLabel finishes through applyTint, so a later tint change takes
 * the same path as the first one. Widgets and pixmaps are handled here, so calls belong on the GUI
 * thread.
 */
#include "desktop/desktop_widgets.h"

#include <QDesktopServices>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QUrl>

namespace moravel::desktop {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

void applyTint(QLabel* label, Tint tint) {
    const char* colour = nullptr;
    switch (tint) {
        case Tint::primary:
            break;
        case Tint::secondary:
            colour = "#6e6e73";
            break;
        case Tint::green:
            colour = "#248a3d";
            break;
        case Tint::orange:
            colour = "#c96a00";
            break;
        case Tint::red:
            colour = "#d70015";
            break;
    }
    // Tint::primary leaves the colour null, and the empty style sheet then removes an earlier
    // tint. The label's whole style sheet is replaced, so other styling set on it does not
    // survive.
    label->setStyleSheet(colour ? QString("color: %1;").arg(colour) : QString());
    label->setProperty("tint", static_cast<int>(tint));
}

QLabel* makeLabel(const std::string& text, Tint tint, int pointDelta, bool bold, bool selectable) {
    auto* label = new QLabel(qtext(text));
    label->setWordWrap(true);
    // Without this, Qt guesses the format, and text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    // A label without changes gets no font of its own and keeps following the inherited one.
    if (pointDelta || bold) {
        QFont font = label->font();
        if (pointDelta) font.setPointSizeF(font.pointSizeF() + pointDelta);
        font.setBold(bold);
        label->setFont(font);
    }
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyTint(label, tint);
    return label;
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Deleted later: the widget may be the sender of the signal being handled.
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop; until then an unhidden widget would still show
            // among its replacements.
            widget->hide();
            widget->deleteLater();
        }
        // A nested layout is its own layout item, so deleting `child` frees `item` too; deleting
        // both would free it twice.
        if (QLayout* child = item->layout()) {
            clearLayout(child);
            delete child;
        } else {
            delete item;
        }
    }
}

QPixmap programIcon(int size, bool busy) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Shapes below use a 64-unit grid: at size 32 the scale is 0.5, and the 56-unit body becomes
    // 28 pixels wide.
    painter.scale(size / 64.0, size / 64.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#2f3b52"));
    painter.drawRoundedRect(QRectF(4, 8, 56, 38), 5, 5);
    painter.drawRect(QRectF(26, 46, 12, 6));
    painter.drawRoundedRect(QRectF(18, 52, 28, 4), 2, 2);
    painter.setBrush(QColor(busy ? "#f2a541" : "#5fa8d3"));
    painter.drawRoundedRect(QRectF(8, 12, 48, 30), 2, 2);
    painter.setBrush(Qt::white);
    QPainterPath mark;
    if (busy) {
        mark.moveTo(32, 15);
        for (const QPointF point : {QPointF(35, 24), QPointF(44, 27), QPointF(35, 30), QPointF(32, 39),
                                    QPointF(29, 30), QPointF(20, 27), QPointF(29, 24)})
            mark.lineTo(point);
    } else {
        mark.moveTo(20, 36);
        for (const QPointF point : {QPointF(26, 20), QPointF(32, 30), QPointF(38, 18), QPointF(44, 36)})
            mark.lineTo(point);
    }
    mark.closeSubpath();
    painter.drawPath(mark);
    return pixmap;
}

void showRealState(QAbstractButton* toggle, const std::function<DesktopHostState()>& host) {
    if (!host) return;
    // setChecked would otherwise emit toggled, and a connected handler would take this correction
    // for a user's change.
    const QSignalBlocker quiet(toggle);
    toggle->setChecked(host().launchAtLogin);
}

bool openWithDesktop(const std::string& url) {
    const QString text = qtext(url);
    // A local path becomes a file URL; nothing is ever handed to a shell.
    const QUrl target = text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text, QUrl::StrictMode);
    // A malformed address fails strict parsing, so the result is false and the desktop is not
    // asked.
    return target.isValid() && QDesktopServices::openUrl(target);
}

}  // namespace moravel::desktop
