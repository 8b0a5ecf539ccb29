/*
 * Scrolls one line of caption text across the control through a three-colour indexed image.
 * MeasureCaption rasterises the caption once into a two-level mask. On each paint, RenderImage
 * stamps that mask at offset_, repeats it when the caption is wider than the control, and can
 * overlay a dot grid. Tick advances offset_ and any fade. SetCaption either swaps the text at once
 * or starts a fade that slides the old text out vertically before the new text enters from the
 * right. A press toggles stopped_, and dragging moves the text by hand.
 */
#include "controls/MarqueeCtrl.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace {

// The indexed image holds three colours only, so glyphs are drawn without
// smoothing: a pixel is text or it is not.
QFont PlainFont(QFont font) {
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

} // namespace

TMarquee::TMarquee(QWidget* parent) : QWidget(parent), imageFont_(PlainFont(font())) {
    // The control draws every pixel from the off-screen image.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The palette is rebuilt whenever a colour is assigned; it is also built
    // here so that a marquee whose colours are never assigned shows its
    // initial white and black and a grey dot grid.
    BuildPalette();
    resize(200, 50);
}

void TMarquee::BuildPalette() {
    // The third colour lies two thirds of the way from back to fore: back 0 and fore 255 give 170
    // per channel.
    auto mix = [](int back, int fore) { return (back + 2 * fore) / 3; };
    QColor b = backColor_, f = foreColor_;
    // The entries are back, fore, mix in that order; an existing image takes the new table at
    // once, so a colour change needs no redraw of its pixel indices.
    palette_ = {b.rgb(), f.rgb(),
                qRgb(mix(b.red(), f.red()), mix(b.green(), f.green()), mix(b.blue(), f.blue()))};
    if (!image_.isNull())
        image_.setColorTable(palette_);
}

void TMarquee::SetBackColor(const QColor& value) {
    backColor_ = value;
    BuildPalette();
}

void TMarquee::SetForeColor(const QColor& value) {
    foreColor_ = value;
    BuildPalette();
}

void TMarquee::SetIsCaption(bool value) {
    isCaption_ = value;
    // As a caption the control lets mouse events fall through to what lies beneath, so pressing
    // and dragging have no effect on it.
    setAttribute(Qt::WA_TransparentForMouseEvents, value);
}

bool TMarquee::Similar(const QString& current, const QString& next) {
    // Example: lengths 20 and 19 give 200 > 100 and pass; 20 and 17 give 200 > 300 and fail, so a
    // difference of 10 % or more is never similar.
    long long longer = std::max(current.size(), next.size());
    long long shorter = std::min(current.size(), next.size());
    // 10 % of the longer length must exceed the difference: 10 L / 100 > L - S.
    if (!(10 * longer > 100 * (longer - shorter)))
        return false;
    int counted = 0, found = 0;
    qsizetype pos = 0;
    while (pos < current.size()) {
        qsizetype space = current.indexOf(QLatin1Char(' '), pos);
        if (space < 0)
            space = current.size();
        QString word = current.mid(pos, space - pos);
        pos = space + 1;
        // Words are split on single spaces. Empty words from doubled spaces are counted but never
        // found. A word is found when it appears anywhere in next, even inside another word.
        ++counted;
        if (!word.isEmpty() && next.contains(word))
            ++found;
    }
    // More than 60 % of the words must be found: 4 of 5 gives 40 > 30, while 3 of 5 gives 30 > 30
    // and fails. An empty current caption counts no words and is never similar.
    return counted > 0 && 10 * found > 6 * counted;
}

void TMarquee::SetCaption(const QString& text) {
    // During a fade, only the text waiting to come in is replaced, and the fade keeps running.
    if (fading_) {
        pending_ = text;
    } else {
        bool similar = Similar(caption_, text);
        if (stopped_ || similar) {
            SetText(text);
            // A stopped marquee takes new text at once; if the text differs, an offset left of
            // leftMargin_ is moved up to it so that the new text shows from its start.
            if (!similar && stopped_ && offset_ < leftMargin_)
                offset_ = leftMargin_;
        } else {
            // The fade starts from the centred position that RenderImage uses when not fading, so
            // the text does not jump.
            fadeY_ = (height() - captionHeight_) / 2;
            pending_ = text;
            fading_ = true;
        }
    }
    RepaintNow();
}

void TMarquee::SetText(const QString& text) {
    caption_ = text;
    MeasureCaption();
    setToolTip(text);
    fading_ = false;
}

void TMarquee::MeasureCaption() {
    QFontMetrics metrics(imageFont_);
    captionWidth_ = metrics.horizontalAdvance(caption_);
    captionHeight_ = metrics.height();
    textMask_ = QImage();
    if (captionWidth_ <= 0 || captionHeight_ <= 0)
        return;
    // Glyphs are drawn white on transparent, and only alpha decides the mask: 128 or more becomes
    // 0xFF, anything less becomes 0.
    QImage glyphs(captionWidth_, captionHeight_, QImage::Format_ARGB32_Premultiplied);
    glyphs.fill(Qt::transparent);
    {
        QPainter painter(&glyphs);
        painter.setFont(imageFont_);
        painter.setPen(Qt::white);
        painter.drawText(0, metrics.ascent(), caption_);
    }
    textMask_ = QImage(captionWidth_, captionHeight_, QImage::Format_Grayscale8);
    for (int y = 0; y < captionHeight_; ++y) {
        const QRgb* src = reinterpret_cast<const QRgb*>(glyphs.constScanLine(y));
        uchar* dst = textMask_.scanLine(y);
        for (int x = 0; x < captionWidth_; ++x)
            dst[x] = qAlpha(src[x]) >= 128 ? 0xFF : 0;
    }
}

void TMarquee::Tick() {
    if (stopped_)
        return;
    if (Running()) {
        // Once the caption's right end has passed the left edge, it restarts at gap_.
        if (offset_ + captionWidth_ < 0)
            offset_ = gap_;
        offset_ -= step_;
    } else {
        // When not running, the text slides left only as far as leftMargin_ and rests there.
        offset_ = std::max(leftMargin_, offset_ - step_);
    }
    if (fading_) {
        if (direction_ == fdUp) {
            // The fade moves two pixels per tick and ends once the caption has wholly left the top
            // edge, or has passed height() when moving down.
            fadeY_ -= 2;
            fading_ = fadeY_ + captionHeight_ > 0;
        } else {
            fadeY_ += 2;
            fading_ = fadeY_ < height();
        }
        if (!fading_) {
            SetText(pending_);
            // The new text then enters from the right edge.
            offset_ = width();
        }
    }
    RepaintNow();
}

// Places the caption just past the right edge.
void TMarquee::Loaded() { offset_ = width(); }

void TMarquee::RepaintNow() {
    // Scheduled, not drawn on the spot: a tick every 50 ms must not force
    // its window to be drawn and flushed each time; Qt folds the requests
    // into the window's next repaint.
    if (isVisible())
        update();
}

void TMarquee::DrawCaption(int x, int y) {
    if (textMask_.isNull())
        return;
    int w = image_.width(), h = image_.height();
    for (int row = 0; row < textMask_.height(); ++row) {
        int iy = y + row;
        if (iy < 0 || iy >= h)
            continue;
        const uchar* mask = textMask_.constScanLine(row);
        uchar* dst = image_.scanLine(iy);
        // Columns are clipped to the image, and only lit mask pixels are written, so the
        // background and earlier stamps show through everywhere else.
        int from = std::max(0, -x), to = std::min(textMask_.width(), w - x);
        for (int col = from; col < to; ++col)
            if (mask[col])
                dst[x + col] = kForeIndex;
    }
}

QImage TMarquee::RenderImage() {
    // A hidden widget gets its resize event only when first shown.
    ResizeImage();
    if (image_.isNull())
        return image_;
    int w = image_.width(), h = image_.height();
    int y = fading_ ? fadeY_ : (height() - captionHeight_) / 2;
    image_.fill(kBackIndex);
    DrawCaption(offset_, y);
    // Copies repeat only when the caption is at least as wide as the control and no fade runs.
    // Example: width 200, caption 300, gap 20, offset -150 give a period of 320; a copy at 170 is
    // drawn, and the next at 490 is not.
    if (!(width() > captionWidth_ || fading_)) {
        // A step of zero or less would never pass the right edge.
        int period = captionWidth_ + gap_;
        for (int x = offset_ + period; period > 0 && x <= width(); x += period)
            DrawCaption(x, y);
    }
    if (digitalize_) {
        // Grid points are the even rows and columns. With showGrill_ every grid point takes the
        // mix colour; otherwise only grid points that are text do, which gives the text a dotted
        // look.
        for (int row = 0; row < h; row += 2) {
            uchar* line = image_.scanLine(row);
            for (int col = 0; col < w; col += 2)
                if (showGrill_ || line[col] == kForeIndex)
                    line[col] = kMixIndex;
        }
    }
    return image_;
}

void TMarquee::paintEvent(QPaintEvent*) {
    QImage image = RenderImage();
    if (image.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, image);
}

void TMarquee::ResizeImage() {
    // The image is reallocated only when the size changes, and the new one takes the current
    // palette. A zero width or height leaves a null image, and paintEvent then draws nothing.
    if (image_.size() == size())
        return;
    if (width() > 0 && height() > 0) {
        image_ = QImage(width(), height(), QImage::Format_Indexed8);
        image_.setColorTable(palette_);
        image_.fill(kBackIndex);
    } else {
        image_ = QImage();
    }
}

void TMarquee::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ResizeImage();
}

void TMarquee::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        // The unantialiased font is rebuilt and the mask measured again, so a new font shows on
        // the next paint.
        imageFont_ = PlainFont(font());
        MeasureCaption();
        return;
    }
    QWidget::changeEvent(event);
}

void TMarquee::mousePressEvent(QMouseEvent* event) {
    QPoint pos = event->position().toPoint();
    lastX_ = pos.x();
    lastY_ = pos.y();
    // Each press toggles between scrolling and stopped.
    stopped_ = !stopped_;
    event->accept();
}

void TMarquee::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (!(event->buttons() & Qt::LeftButton))
        return;
    int x = event->position().toPoint().x();
    int dx = x - lastX_;
    lastX_ = x;
    // lastX_ follows every move, so dx is the distance since the previous event; moves under 2
    // pixels are dropped.
    if (std::abs(dx) < 2)
        return;
    // While running, a drag cannot push the text past the right edge; otherwise it cannot push the
    // text left of leftMargin_.
    if (Running())
        offset_ = std::min(width(), offset_ + dx);
    else
        offset_ = std::max(leftMargin_, offset_ + dx);
    RepaintNow();
    // Any drag leaves the marquee stopped.
    stopped_ = true;
}

void TMarquee::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // clicked is raised only for a left-button release inside the control.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}
