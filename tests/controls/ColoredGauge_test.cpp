#include "controls/ColoredGauge.h"

#include <QEvent>
#include <gtest/gtest.h>

#include "tests/controls/QtApp.h"
#include "tests/support/PaintCounter.h"

namespace {

const QRgb kBlack = qRgb(0, 0, 0);
const QRgb kLime = qRgb(0x00, 0xFF, 0x00), kGreen = qRgb(0x00, 0x80, 0x00);
const QRgb kYellow = qRgb(0xFF, 0xFF, 0x00), kOlive = qRgb(0x80, 0x80, 0x00);
const QRgb kRed = qRgb(0xFF, 0x00, 0x00), kMaroon = qRgb(0x80, 0x00, 0x00);

// The documented result of the drawing: column 0 is black; after a multiple
// kS of the spacing three more columns are black, and the columns kS+4 up to
// (k+1)S carry the colour of the bar that starts at kS (whose percentage is
// kS * 100 / width). Returns -1 for black, else the bar's start column.
int BarOfColumn(int x, int spacing) {
    if (x == 0 || spacing < 4)
        return -1;
    int k = (x - 1) / spacing;  // x lies in (kS, (k+1)S]
    return x >= k * spacing + 4 ? k * spacing : -1;
}

QRgb Expected(int percent, int position, int yellow, int red) {
    bool lit = percent < position;
    if (percent < yellow)
        return lit ? kLime : kGreen;
    if (percent < red)
        return lit ? kYellow : kOlive;
    return lit ? kRed : kMaroon;
}

struct GaugeCase {
    int width, height, spacing, position, yellow, red;
};

class GaugeColumns : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeColumns, EveryColumnAsDocumented) {
    QtApp();
    const GaugeCase& c = GetParam();
    TColorGauge gauge;
    gauge.resize(c.width, c.height);
    gauge.SetSpacing(c.spacing);
    gauge.SetYellowPerc(c.yellow);
    gauge.SetRedPerc(c.red);
    gauge.SetPosition(c.position);
    QImage image = gauge.RenderImage();
    ASSERT_EQ(image.size(), QSize(c.width, c.height));
    for (int x = 0; x < c.width; ++x) {
        int bar = BarOfColumn(x, c.spacing);
        QRgb want = bar < 0 ? kBlack : Expected(bar * 100 / c.width, c.position, c.yellow, c.red);
        for (int y = 0; y < c.height; ++y)
            ASSERT_EQ(image.pixel(x, y) & 0xFFFFFF, want & 0xFFFFFF) << "column " << x << " row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, GaugeColumns,
    ::testing::Values(GaugeCase{377, 17, 5, 40, 100, 100},   // the update window's progress gauges
                      GaugeCase{91, 7, 4, 65, 100, 100},     // its small copy: 1-pixel bars
                      GaugeCase{100, 3, 5, 70, 60, 85},      // three zones
                      GaugeCase{103, 2, 5, 100, 60, 85},     // everything lit, last bar cut short
                      GaugeCase{100, 2, 5, 0, 60, 85},       // nothing lit
                      GaugeCase{50, 2, 6, 50, 30, 70}));

TEST(ColorGauge, SpacingFiveGivesTwoPixelBarsThreeBlackBetween) {
    QtApp();
    TColorGauge gauge;
    gauge.resize(30, 1);
    gauge.SetSpacing(5);
    gauge.SetPosition(100);
    gauge.SetYellowPerc(100);
    gauge.SetRedPerc(100);
    QImage image = gauge.RenderImage();
    QString row;
    for (int x = 0; x < 30; ++x)
        row += (image.pixel(x, 0) & 0xFFFFFF) == (kLime & 0xFFFFFF) ? '#' : '.';
    EXPECT_EQ(row, "....##...##...##...##...##...#");
}

TEST(ColorGauge, SixtyEightyFiveZones) {
    QtApp();
    TColorGauge gauge;
    gauge.resize(100, 1);
    gauge.SetSpacing(5);
    gauge.SetYellowPerc(60);
    gauge.SetRedPerc(85);
    gauge.SetPosition(75);
    QImage image = gauge.RenderImage();
    // The bar starting at column 5k has percentage 5k and shows in columns 5k+4 and 5k+5.
    auto bar = [&](int percent) { return image.pixel(percent + 4, 0) & 0xFFFFFF; };
    EXPECT_EQ(bar(0), kLime & 0xFFFFFF);
    EXPECT_EQ(bar(55), kLime & 0xFFFFFF);
    EXPECT_EQ(bar(60), kYellow & 0xFFFFFF);
    EXPECT_EQ(bar(70), kYellow & 0xFFFFFF);
    EXPECT_EQ(bar(75), kOlive & 0xFFFFFF);  // not below the position: dim
    EXPECT_EQ(bar(80), kOlive & 0xFFFFFF);
    EXPECT_EQ(bar(85), kMaroon & 0xFFFFFF);
    EXPECT_EQ(bar(95), kMaroon & 0xFFFFFF);
}

TEST(ColorGauge, SpacingBelowFourOrZeroStaysBlack) {
    QtApp();
    for (int spacing : {0, 1, 3}) {
        TColorGauge gauge;
        gauge.resize(40, 2);
        gauge.SetSpacing(spacing);
        gauge.SetPosition(100);
        QImage image = gauge.RenderImage();
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(image.pixel(x, 1) & 0xFFFFFF, 0u) << "spacing " << spacing << " column " << x;
    }
}

TEST(ColorGauge, ZeroWidthDrawsNothing) {
    QtApp();
    TColorGauge gauge;
    gauge.SetSpacing(5);
    EXPECT_TRUE(gauge.RenderImage(0, 17).isNull());
}

TEST(ColorGauge, SamePositionAgainDoesNotRepaint) {
    QtApp();
    TColorGauge gauge;
    gauge.resize(50, 5);
    gauge.SetSpacing(5);
    gauge.show();
    QApplication::processEvents();
    testsupport::PaintCounter counter;
    gauge.installEventFilter(&counter);

    gauge.SetPosition(30);
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 1);
    gauge.SetPosition(30);
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 1);
    gauge.SetSpacing(5);  // other properties repaint always
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 2);
}

} // namespace
