/*
 * Draws a segmented gauge: RenderImage paints an RGB32 image column by column, and paintEvent
 * copies it onto the widget. Each setter stores its value and schedules a repaint; SetPosition
 * skips the repaint when the value is unchanged.
 */
#include "controls/ColoredGauge.h"

#include <QPainter>

TColorGauge::TColorGauge(QWidget* parent) : QWidget(parent) {
    // Every pixel is drawn by the gauge itself; nothing to erase first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TColorGauge::SetPosition(int value) {
    if (value == position_)
        return;
    position_ = value;
    update();
}

void TColorGauge::SetSpacing(int value) {
    spacing_ = value;
    update();
}

void TColorGauge::SetYellowPerc(int value) {
    yellowPerc_ = value;
    update();
}

void TColorGauge::SetRedPerc(int value) {
    redPerc_ = value;
    update();
}

QColor TColorGauge::BarColor(int percent) const {
    bool lit = percent < position_;
    if (percent < yellowPerc_)
        return lit ? QColor(0x00, 0xFF, 0x00) : QColor(0x00, 0x80, 0x00);
    if (percent < redPerc_)
        return lit ? QColor(0xFF, 0xFF, 0x00) : QColor(0x80, 0x80, 0x00);
    return lit ? QColor(0xFF, 0x00, 0x00) : QColor(0x80, 0x00, 0x00);
}

QImage TColorGauge::RenderImage() const { return RenderImage(width(), height()); }

QImage TColorGauge::RenderImage(int w, int h) const {
    if (w <= 0 || h <= 0)
        return QImage();
    QImage image(w, h, QImage::Format_RGB32);
    QColor brush = Qt::black;
    QColor pending = Qt::black;
    // Each bar start draws one more black column, then four columns later switches to the bar's
    // colour; with spacing 6, columns 0 to 3 are black, 4 to 6 coloured, 7 to 9 black and 10 to 12
    // coloured.
    int countdown = 0;
    for (int x = 0; x < w; ++x) {
        if (countdown > 0 && --countdown == 0)
            brush = pending;
        QRgb rgb = brush.rgb();
        for (int y = 0; y < h; ++y)
            reinterpret_cast<QRgb*>(image.scanLine(y))[x] = rgb;
        // A spacing below 1 has no bars at all: the gauge stays black, as it
        // does for any spacing below 4, instead of dividing by zero.
        if (spacing_ >= 1 && x % spacing_ == 0) {
            // The bar's colour comes from its first column as a percent of the width: x 60 of 200
            // gives 30, lit when position_ is above 30; long long keeps x*100 from overflowing.
            int percent = static_cast<int>(static_cast<long long>(x) * 100 / w);
            pending = BarColor(percent);
            brush = Qt::black;
            countdown = 4;
        }
    }
    return image;
}

void TColorGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QImage image = RenderImage();
    if (!image.isNull())
        painter.drawImage(0, 0, image);
}
