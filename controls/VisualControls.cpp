#include "controls/VisualControls.h"

#include <QEvent>
#include <QPainter>

QColor ColorFromTColor(unsigned value) {
    return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>((value >> 16) & 0xFF));
}

TVisualControl::TVisualControl() : QFrame(nullptr) {
    // A panel: raised bevel and a caption until the contents are loaded.
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setAutoFillBackground(true);
}

void TVisualControl::SetCaption(const QString& value) {
    caption_ = value;
    update();
}

bool TVisualControl::event(QEvent* e) {
    bool handled = QFrame::event(e);
    if (e->type() == QEvent::ParentChange && parentWidget() && !loaded_) {
        loaded_ = true;
        LoadDescription();
        // Once loaded the control blends into its parent: no caption, the
        // parent's colour, no bevels.
        caption_.clear();
        setAutoFillBackground(false);
        setPalette(QPalette());
        setFrameStyle(QFrame::NoFrame);
        update();
    }
    return handled;
}

void TVisualControl::paintEvent(QPaintEvent* e) {
    QFrame::paintEvent(e);
    if (caption_.isEmpty())
        return;
    QPainter painter(this);
    painter.drawText(contentsRect(), Qt::AlignCenter, caption_);
}
