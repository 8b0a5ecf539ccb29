/*
 * Draws a flat framed text button and turns mouse input into its looks and signals. A press sets
 * pressed_ and, for a group button, the selection. A release raises OnClick through Click and
 * starts a one-second single-shot timer, whose tick clears pressed_ and brings the hover look back
 * in step with the mouse. Every look is chosen in Paint from the enabled, group, hover and pressed
 * state, and Paint serves both paintEvent and RenderImage.
 */
#include "controls/FramedButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

TFramedButton::TFramedButton(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    // Single-shot, and ReleaseTimerTick stops it as well, so each release gives one tick and never
    // a repeating one.
    releaseTimer_.setSingleShot(true);
    releaseTimer_.setInterval(1000);
    connect(&releaseTimer_, &QTimer::timeout, this, &TFramedButton::ReleaseTimerTick);
}

// Draws at once with repaint rather than scheduling an update; a hidden button skips it and is
// painted when shown.
void TFramedButton::RepaintNow() {
    if (isVisible())
        repaint();
}

namespace {

// Assigns only on a real change and reports it, so setting an equal value costs no repaint.
template <typename T>
bool Change(T& field, const T& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

void TFramedButton::SetTextColor(const QColor& v) { if (Change(textColor_, v)) RepaintNow(); }
void TFramedButton::SetFrameColor(const QColor& v) { if (Change(frameColor_, v)) RepaintNow(); }
void TFramedButton::SetSelTextColor(const QColor& v) { if (Change(selTextColor_, v)) RepaintNow(); }
void TFramedButton::SetDisableColor(const QColor& v) { if (Change(disableColor_, v)) RepaintNow(); }
void TFramedButton::SetSelFrameColor(const QColor& v) { if (Change(selFrameColor_, v)) RepaintNow(); }
void TFramedButton::SetFrameMargin(int v) { if (Change(frameMargin_, v)) RepaintNow(); }
void TFramedButton::SetTextMargin(int v) { if (Change(textMargin_, v)) RepaintNow(); }
void TFramedButton::SetAlign(TFramedButtonAlign v) { if (Change(align_, v)) RepaintNow(); }
void TFramedButton::SetFramed(bool v) { if (Change(framed_, v)) RepaintNow(); }
void TFramedButton::SetHilFramed(bool v) { if (Change(hilFramed_, v)) RepaintNow(); }
void TFramedButton::SetFontColor(const QColor& v) { if (Change(fontColor_, v)) RepaintNow(); }

void TFramedButton::SetText(const QString& value) {
    text_ = value;
    RepaintNow();
}

void TFramedButton::SetSelected(bool value) {
    if (value) {
        selected_ = true;
        DeselectOthers();
    } else {
        selected_ = false;
    }
    RepaintNow();
}

// Only siblings under the same parent with an equal groupIndex_ are touched; each is set
// unselected through SetSelected(false), which repaints it and does not recurse.
void TFramedButton::DeselectOthers() {
    QWidget* parent = parentWidget();
    if (!parent)
        return;
    // Only one sibling can have been selected; the walk ends after it.
    for (QObject* child : parent->children()) {
        auto* other = qobject_cast<TFramedButton*>(child);
        if (!other || other == this || other->groupIndex_ != groupIndex_)
            continue;
        bool was = other->selected_;
        other->SetSelected(false);
        if (was)
            break;
    }
}

// Also copies hovered_ into lookHovered_, so a mouse that left during the pressed second now shows
// the normal look.
void TFramedButton::ReleaseTimerTick() {
    releaseTimer_.stop();
    pressed_ = false;
    lookHovered_ = hovered_;
    RepaintNow();
}

// The check runs before mouseReleaseEvent starts the timer, so the first release clicks and any
// release in the following second does not.
void TFramedButton::Click() {
    if (!releaseTimer_.isActive())
        emit OnClick();
}

void TFramedButton::mousePressEvent(QMouseEvent* event) {
    // Accepted even while pressed, so that the release still comes here.
    event->accept();
    if (pressed_)
        return;
    QPoint pos = event->position().toPoint();
    emit OnMouseDown(event->button(), event->modifiers(), pos.x(), pos.y());
    pressed_ = true;
    if (groupIndex_ > 0) {
        DeselectOthers();
        // With AllowAllUp a press on a selected button unselects it, leaving the group with none
        // selected; without it a press always selects.
        selected_ = !(allowAllUp_ && selected_);
    }
    RepaintNow();
}

void TFramedButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton && rect().contains(pos))
        Click();
    emit OnMouseUp(event->button(), event->modifiers(), pos.x(), pos.y());
    // Enabling a running timer leaves it running: the second counts from the
    // first release, not from a swallowed one.
    if (!releaseTimer_.isActive())
        releaseTimer_.start();
}

void TFramedButton::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setCursor(Qt::PointingHandCursor);
    hovered_ = true;
    // While pressed, the look keeps its hover state until ReleaseTimerTick.
    if (!pressed_) {
        lookHovered_ = true;
        RepaintNow();
    }
}

void TFramedButton::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
    hovered_ = false;
    if (!pressed_) {
        lookHovered_ = false;
        RepaintNow();
    }
}

void TFramedButton::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        update();
        // update only schedules a paint, so that paint already sees the new enabled_.
        enabled_ = isEnabled();
    }
}

void TFramedButton::Paint(QPainter& painter) const {
    QRect client = rect();
    painter.setFont(font());
    QColor frame, text;
    // Only the selected-group and hovered looks can show as pressed; the plain and disabled looks
    // ignore pressed_.
    bool pressable = true;
    if (groupIndex_ > 0 && selected_ && enabled_) {
        painter.fillRect(client, grpBkColor_);
        frame = text = lookHovered_ ? selGrpColor_ : norGrpColor_;
    } else if (lookHovered_ && enabled_) {
        frame = selFrameColor_;
        text = selTextColor_;
    } else if (enabled_) {
        frame = frameColor_;
        text = fontColor_;
        pressable = false;
    } else {
        frame = text = disableColor_;
        pressable = false;
    }
    bool pressedLook = pressed_ && pressable;

    // Pressed, the frame moves out to the client edge and the text takes frameColor_. Example:
    // frameMargin_ 3 on 100x30 puts the normal frame at 3..96 by 3..26 and the pressed one at
    // 0..99 by 0..29.
    QRect frameRect = pressedLook ? client : client.adjusted(frameMargin_, frameMargin_, -frameMargin_, -frameMargin_);
    if (hilFramed_ && frameRect.width() > 0 && frameRect.height() > 0) {
        // One pixel along each edge, inside the rectangle.
        painter.fillRect(QRect(frameRect.left(), frameRect.top(), frameRect.width(), 1), frame);
        painter.fillRect(QRect(frameRect.left(), frameRect.bottom(), frameRect.width(), 1), frame);
        painter.fillRect(QRect(frameRect.left(), frameRect.top(), 1, frameRect.height()), frame);
        painter.fillRect(QRect(frameRect.right(), frameRect.top(), 1, frameRect.height()), frame);
    }
    // The text inset is both margins whether pressed or not; 3 and 2 give 5 pixels on each side.
    int inset = frameMargin_ + textMargin_;
    QRect textRect = client.adjusted(inset, inset, -inset, -inset);
    painter.setPen(pressedLook ? frameColor_ : text);
    int flags = Qt::TextSingleLine | Qt::AlignVCenter;
    flags |= align_ == fbaLeft ? Qt::AlignLeft : align_ == fbaCenter ? Qt::AlignHCenter : Qt::AlignRight;
    painter.setClipRect(textRect);
    painter.drawText(textRect, flags, text_);
}

QImage TFramedButton::RenderImage(const QColor& surface) const {
    // An empty button gives a null image, which is returned as is.
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    // The surface is filled first because Paint fills a background only for a selected group
    // button.
    image.fill(surface);
    QPainter painter(&image);
    Paint(painter);
    return image;
}

void TFramedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Paint(painter);
}
