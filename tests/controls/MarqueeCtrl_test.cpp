/*
 * Checks the scrolling caption control through its setters, its Tick step and its mouse handling,
 * reading results back from Offset, FadeY, Caption and RenderImage. A caption change either swaps
 * the text in place or starts a fade. The helpers FinishFade and ShowCaption tick until that fade
 * ends, so each test can start from a caption resting at the right edge. Ticks move the text left
 * by Step pixels, clicks toggle a stopped state that freezes it, and drags move it by hand. The
 * rendering tests read the 8-bit indexed image pixel by pixel against palette indices 0, 1 and 2.
 */
#include "controls/MarqueeCtrl.h"

#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/controls/QtApp.h"

namespace {

// Ticks until the fade that a caption change started is over (with a budget,
// so a fade that never ends fails instead of hanging).
void FinishFade(TMarquee& m) {
    // The loop stops as soon as Fading turns false, so a caption that needs no fade costs no
    // ticks; 1000 ticks of two pixels each is far beyond the heights used here.
    for (int i = 0; i < 1000 && m.Fading(); ++i)
        m.Tick();
    // An ASSERT in a helper only ends the helper, and the calling test carries on after a failure.
    ASSERT_FALSE(m.Fading());
}

// A marquee showing `caption` at its right edge, as after a fade.
void ShowCaption(TMarquee& m, const QString& caption) {
    // From the empty caption of a new marquee the similarity check fails, so this starts a fade
    // that FinishFade then plays out.
    m.SetCaption(caption);
    FinishFade(m);
    // Once the fade is over, the pending caption has become the shown one.
    ASSERT_EQ(m.Caption(), caption);
}

// Most defaults are read through the Qt property system, so these checks also confirm that the
// properties are registered under these names.
TEST(Marquee, InitialValues) {
    QtApp();
    TMarquee m;
    EXPECT_EQ(m.size(), QSize(200, 50));
    EXPECT_EQ(m.property("caption").toString(), "");  // property names by the design's names
    EXPECT_EQ(m.property("Gap").toInt(), 50);
    EXPECT_EQ(m.property("Step").toInt(), 2);
    EXPECT_TRUE(m.property("ShowGrill").toBool());
    EXPECT_EQ(m.property("BackColor").value<QColor>(), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(m.property("ForeColor").value<QColor>(), QColor(0, 0, 0));
    EXPECT_FALSE(m.property("ClickStop").toBool());
    EXPECT_EQ(m.property("LeftMargin").toInt(), 0);
    EXPECT_EQ(m.Direction(), TMarquee::fdUp);
    EXPECT_FALSE(m.property("Digitalize").toBool());
    EXPECT_FALSE(m.property("IsCaption").toBool());
    EXPECT_FALSE(m.Stopped());
    EXPECT_FALSE(m.Fading());
}

// From the cases: the two lengths must be close, and then most words of the current caption, split
// at single spaces, must appear in the next one. One of two words found fails, three of five
// fails, and four of five or nine of ten pass; an empty side fails.
TEST(Marquee, SimilarityRule) {
    struct Case {
        const char* current;
        const char* next;
        bool similar;
    } cases[] = {
        {"ABC 10%", "ABC 11%", false},                             // one of two words found
        {"COPYING FILE 10 OF 20", "COPYING FILE 11 OF 20", true},  // four of five
        {"", "HELLO", false},                                      // length step fails
        {"HELLO", "", false},
        {"", "", false},
        {"DOWNLOADING", "DOWNLOADING MORE", false},  // lengths differ by far more than 10 %
        {"A B C D E F G H I J", "A B C D E F G H I K", true},
        {"A  B C X", "A B C Y!", false},  // the empty word between two spaces counts, never found: 3 of 5
        {"ONE TWO ", "ONE TWO!", true},               // a space at the end gives no further word
    };
    // Streaming both strings names the failing case in the message.
    for (const Case& c : cases)
        EXPECT_EQ(TMarquee::Similar(c.current, c.next), c.similar) << c.current << " -> " << c.next;
}

// A caption narrower than the width minus LeftMargin scrolls in once and stops at the margin
// instead of wrapping.
TEST(Marquee, FittingCaptionEntersFromTheRightAndRestsAtLeftMargin) {
    QtApp();
    TMarquee m;
    m.resize(300, 33);
    m.SetStep(4);
    m.SetLeftMargin(7);
    ShowCaption(m, "HI");
    // That leaves 293 pixels of room here.
    ASSERT_LT(m.CaptionWidth(), 300 - 7);
    EXPECT_EQ(m.Offset(), 300);  // the end of the fade puts it at the right edge
    int previous = m.Offset();
    for (int i = 0; i < 200; ++i) {
        m.Tick();
        // Each tick subtracts Step, clamped at LeftMargin: 300, 296, ..., 8, then 7, which takes
        // 74 ticks; the remaining ticks check that it stays at 7.
        EXPECT_EQ(m.Offset(), std::max(7, previous - 4));
        previous = m.Offset();
    }
    EXPECT_EQ(m.Offset(), 7);
}

// A caption wider than the room keeps scrolling; the expected 46 after a jump is Gap less one
// Step.
TEST(Marquee, RunningCaptionJumpsToGapMinusStep) {
    QtApp();
    TMarquee m;
    m.resize(120, 33);
    m.SetStep(4);
    m.SetGap(50);
    m.SetLeftMargin(7);
    ShowCaption(m, "A CAPTION MUCH WIDER THAN THE LITTLE CONTROL THAT SHOWS IT");
    int width = m.CaptionWidth();
    ASSERT_GT(width, 120 - 7);
    int previous = m.Offset();
    int jumps = 0;
    // Each pass takes about (width + 50) / 4 ticks, so this count covers three full passes with
    // room to spare, enough for the two jumps checked below.
    for (int i = 0; i < 3 * (width + 200) / 4; ++i) {
        m.Tick();
        // The jump is judged on the previous offset: only a tick that starts with the whole
        // caption left of x = 0 resets it.
        if (previous + width < 0) {
            EXPECT_EQ(m.Offset(), 50 - 4);
            ++jumps;
        } else {
            EXPECT_EQ(m.Offset(), previous - 4);
        }
        previous = m.Offset();
    }
    EXPECT_GE(jumps, 2);
}

// A similar caption replaces the shown one at once and keeps its offset; a dissimilar one leaves
// the old caption in view and parks the new one as pending.
TEST(Marquee, SimilarCaptionReplacedInPlaceOtherwiseFades) {
    QtApp();
    TMarquee m;
    m.resize(400, 33);
    ShowCaption(m, "COPYING FILE 10 OF 20");
    // Five ticks move the caption away from the right edge, so keeping the offset can be told
    // apart from resetting it.
    for (int i = 0; i < 5; ++i)
        m.Tick();
    int offset = m.Offset();

    m.SetCaption("COPYING FILE 11 OF 20");
    EXPECT_FALSE(m.Fading());
    EXPECT_EQ(m.Caption(), "COPYING FILE 11 OF 20");
    EXPECT_EQ(m.Offset(), offset);
    EXPECT_EQ(m.toolTip(), "COPYING FILE 11 OF 20");  // the hint follows the caption

    m.SetCaption("ABC 10%");
    EXPECT_TRUE(m.Fading());
    EXPECT_EQ(m.Caption(), "COPYING FILE 11 OF 20");  // the old one drifts out first
    EXPECT_EQ(m.PendingCaption(), "ABC 10%");
    // A fade starts with the old caption centred vertically: with a control 33 pixels high and a
    // caption of height h, FadeY is (33 - h) / 2.
    EXPECT_EQ(m.FadeY(), (33 - m.CaptionHeight()) / 2);
}

// During a fade each SetCaption only overwrites the pending text, so the captions in between are
// never shown.
TEST(Marquee, CaptionsDuringAFadeOnlyReplaceThePendingOne) {
    QtApp();
    TMarquee m;
    m.resize(300, 33);
    ShowCaption(m, "FIRST TEXT");
    m.SetCaption("SOMETHING ELSE");
    ASSERT_TRUE(m.Fading());
    m.Tick();
    m.SetCaption("A THIRD");
    m.SetCaption("THE LAST ONE");
    EXPECT_TRUE(m.Fading());
    EXPECT_EQ(m.Caption(), "FIRST TEXT");
    FinishFade(m);
    EXPECT_EQ(m.Caption(), "THE LAST ONE");
    // The caption that ends a fade starts at the control's right edge, 300 here.
    EXPECT_EQ(m.Offset(), 300);
}

// The test predicts FadeY by adding -2 or +2 per tick from its starting value, for both
// directions.
TEST(Marquee, FadeUpAndDownMoveTwoPixelsPerTick) {
    QtApp();
    for (auto direction : {TMarquee::fdUp, TMarquee::fdDown}) {
        TMarquee m;
        m.resize(300, 33);
        m.SetDirection(direction);
        ShowCaption(m, "OLD TEXT");
        m.SetCaption("NEW");
        int y = m.FadeY();
        int height = m.CaptionHeight();
        int ticks = 0;
        while (m.Fading() && ticks < 1000) {
            m.Tick();
            ++ticks;
            y += direction == TMarquee::fdUp ? -2 : 2;
            // Only ticks after which the fade is still running are compared; the tick that ends it
            // is not.
            if (m.Fading()) {
                EXPECT_EQ(m.FadeY(), y);
            }
        }
        // The old caption has left: above the top edge, or below the bottom one.
        if (direction == TMarquee::fdUp)
            EXPECT_LE(y + height, 0);
        else
            EXPECT_GE(y, 33);
        EXPECT_EQ(m.Caption(), "NEW");
    }
}

// While stopped, even a dissimilar caption is swapped in at once, and Tick leaves the offset
// alone.
TEST(Marquee, StoppedMarqueeReplacesCaptionAtOnceAndIgnoresTicks) {
    QtApp();
    TMarquee m;
    m.resize(300, 33);
    m.SetLeftMargin(7);
    m.show();
    // This checks the stop after a whole click; the drag test below shows that the press alone
    // already stops the marquee.
    QTest::mouseClick(&m, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(m.Stopped());
    m.SetCaption("WHOLLY DIFFERENT");
    EXPECT_FALSE(m.Fading());
    EXPECT_EQ(m.Caption(), "WHOLLY DIFFERENT");
    EXPECT_EQ(m.Offset(), 7);  // was left of the margin
    m.Tick();
    EXPECT_EQ(m.Offset(), 7);
    QTest::mouseClick(&m, Qt::RightButton, {}, QPoint(10, 10));  // any button toggles
    EXPECT_FALSE(m.Stopped());
}

// Pressing stops the marquee, moving the mouse with the button held drags the text, and a fitting
// caption cannot be dragged left of LeftMargin.
TEST(Marquee, DragOfTwoPixelsMovesTheTextAndStops) {
    QtApp();
    TMarquee m;
    m.resize(300, 33);
    m.show();
    ShowCaption(m, "HI");
    for (int i = 0; i < 20; ++i)
        m.Tick();
    int offset = m.Offset();
    // Twenty ticks at the default Step of 2 move the caption from the right edge to 300 - 40 =
    // 260.
    ASSERT_GT(offset, 0);

    QTest::mouseClick(&m, Qt::LeftButton, {}, QPoint(50, 10));  // stop...
    // Two clicks bring it back to running, so the press below is what stops it.
    QTest::mouseClick(&m, Qt::LeftButton, {}, QPoint(50, 10));  // ...and run again
    ASSERT_FALSE(m.Stopped());
    QTest::mousePress(&m, Qt::LeftButton, {}, QPoint(50, 10));
    ASSERT_TRUE(m.Stopped());
    // The move event is built by hand so that the left button reads as held: buttons() is
    // LeftButton while button() is NoButton, as in a real drag.
    QMouseEvent oneRight(QEvent::MouseMove, QPointF(51, 10), QPointF(51, 10), m.mapToGlobal(QPointF(51, 10)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&m, &oneRight);
    EXPECT_EQ(m.Offset(), offset);  // one pixel is no drag
    QMouseEvent twoMore(QEvent::MouseMove, QPointF(53, 10), QPointF(53, 10), m.mapToGlobal(QPointF(53, 10)),
                        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&m, &twoMore);
    // The second move lands two pixels past the first and shifts the text by exactly those two
    // pixels.
    EXPECT_EQ(m.Offset(), offset + 2);
    QMouseEvent farLeft(QEvent::MouseMove, QPointF(-500, 10), QPointF(-500, 10),
                        m.mapToGlobal(QPointF(-500, 10)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&m, &farLeft);
    // LeftMargin is 0 by default, so 0 is the clamp for this move far to the left.
    EXPECT_EQ(m.Offset(), 0);  // a fitting text stops at LeftMargin
    QTest::mouseRelease(&m, Qt::LeftButton, {}, QPoint(53, 10));
    // Releasing after a drag leaves the marquee stopped, and Tick then leaves the offset alone.
    EXPECT_TRUE(m.Stopped());
    m.Tick();
    EXPECT_EQ(m.Offset(), 0);
}

// With IsCaption set, a click inside the marquee does not stop it; once it is cleared, the same
// click does.
TEST(Marquee, IsCaptionLetsTheMouseThrough) {
    QtApp();
    QWidget parent;
    parent.resize(300, 100);
    TMarquee m(&parent);
    m.setGeometry(0, 50, 300, 50);
    m.SetIsCaption(true);
    parent.show();
    // Clicks sent to the window handle need the window to be exposed first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    // The click goes to the window, not the widget, so Qt does the hit testing that IsCaption
    // affects; (20, 70) in the parent is (20, 20) in the marquee.
    QTest::mouseClick(parent.windowHandle(), Qt::LeftButton, {}, QPoint(20, 70));
    EXPECT_FALSE(m.Stopped());
    m.SetIsCaption(false);
    QTest::mouseClick(parent.windowHandle(), Qt::LeftButton, {}, QPoint(20, 70));
    EXPECT_TRUE(m.Stopped());
}

// A bigger font must raise CaptionWidth without a new SetCaption, so the caption is measured again
// when the font changes.
TEST(Marquee, FontChangeMeasuresTheCaptionAgain) {
    QtApp();
    TMarquee m;
    m.resize(600, 40);
    ShowCaption(m, "SOME TEXT");
    int before = m.CaptionWidth();
    QFont big = m.font();
    big.setPixelSize(30);
    m.setFont(big);
    EXPECT_GT(m.CaptionWidth(), before);
}

// Loaded puts the offset at the current width, as the end of a fade does.
TEST(Marquee, LoadedPutsTheOffsetAtTheRightEdge) {
    QtApp();
    TMarquee m;
    m.resize(250, 33);
    m.Loaded();
    EXPECT_EQ(m.Offset(), 250);
}

// The window's marquee: black background, orange text, digitalised.
void WindowColours(TMarquee& m) {
    m.SetBackColor(QColor(0, 0, 0));
    m.SetForeColor(QColor(0xFF, 0x80, 0x00));
    m.SetDigitalize(true);
    m.resize(120, 33);
}

// Index 0 holds the background, 1 holds the text colour and 2 holds a mix weighted two parts text
// to one part background.
TEST(Marquee, PaletteHoldsBackgroundTextAndTheirMix) {
    QtApp();
    TMarquee m;
    WindowColours(m);
    QImage image = m.RenderImage();
    ASSERT_EQ(image.format(), QImage::Format_Indexed8);
    ASSERT_GE(image.colorCount(), 3);
    // Masking with 0xFFFFFF drops the alpha byte, so only red, green and blue are compared.
    EXPECT_EQ(image.color(0) & 0xFFFFFF, qRgb(0, 0, 0) & 0xFFFFFF);
    EXPECT_EQ(image.color(1) & 0xFFFFFF, qRgb(0xFF, 0x80, 0x00) & 0xFFFFFF);
    EXPECT_EQ(image.color(2) & 0xFFFFFF, qRgb(170, 85, 0) & 0xFFFFFF);  // (0 + 2 x 255) / 3, (0 + 2 x 128) / 3
}

// With the grill on and no caption, index 2 fills every pixel whose x and y are both even, and
// index 0 fills the rest: (0,0), (2,0) and (0,2) get 2, while (1,0) and (1,1) get 0.
TEST(Marquee, BlankMarqueeWithGrillShowsRegularDotGrid) {
    QtApp();
    TMarquee m;
    WindowColours(m);
    m.SetShowGrill(true);
    QImage image = m.RenderImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(image.pixelIndex(x, y), (x % 2 == 0 && y % 2 == 0) ? 2 : 0) << x << "," << y;
}

// Digitalising without the grill recolours only the text pixels that lie on the even grid, from
// index 1 to 2; background pixels and off-grid text stay as they were.
TEST(Marquee, WithoutGrillOnlyTextPixelsOnTheGridChange) {
    QtApp();
    TMarquee m;
    WindowColours(m);
    m.show();
    // Being stopped also keeps the text in the same place between the two renders.
    QTest::mouseClick(&m, Qt::LeftButton, {}, QPoint(1, 1));  // stopped: the caption goes in at once
    m.SetCaption("KELVORA");
    m.SetDigitalize(false);
    // copy() gives the first render its own pixel data before the second one is made.
    QImage plain = m.RenderImage().copy();
    int textPixels = 0;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            textPixels += plain.pixelIndex(x, y) == 1;
    // There are enough text pixels for the comparison below to mean something.
    ASSERT_GT(textPixels, 20);

    m.SetDigitalize(true);
    m.SetShowGrill(false);
    QImage grid = m.RenderImage();
    int changed = 0;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x) {
            int before = plain.pixelIndex(x, y);
            bool onGrid = x % 2 == 0 && y % 2 == 0;
            int want = (onGrid && before == 1) ? 2 : before;
            ASSERT_EQ(grid.pixelIndex(x, y), want) << x << "," << y;
            changed += want != before;
        }
    // At least one pixel changed, so digitalising did take effect.
    EXPECT_GT(changed, 0);
}

// A running caption is drawn twice: after the end of the first copy come Gap empty columns, then
// the start of the next copy.
TEST(Marquee, RunningTextIsDrawnAgainGapPixelsAfterItsEnd) {
    QtApp();
    TMarquee m;
    m.resize(100, 33);
    m.SetGap(10);
    m.show();
    QTest::mouseClick(&m, Qt::LeftButton, {}, QPoint(1, 1));
    m.SetCaption("IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII");  // narrow glyphs, wider than the control
    int width = m.CaptionWidth();
    ASSERT_GT(width, 100);
    // Columns holding text pixels.
    auto columns = [&] {
        QImage image = m.RenderImage();
        std::vector<bool> has(static_cast<size_t>(image.width()));
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (image.pixelIndex(x, y) == 1)
                    has[static_cast<size_t>(x)] = true;
        return has;
    };
    // Move the text with the mouse until its end is inside the control.
    QTest::mousePress(&m, Qt::LeftButton, {}, QPoint(99, 5));
    // Each step is two pixels, since a single pixel counts as no drag; together the steps move the
    // text left by about width - 40.
    for (int x = 99 - 2; x >= 99 - (width - 40); x -= 2) {
        QMouseEvent move(QEvent::MouseMove, QPointF(x, 5), QPointF(x, 5), m.mapToGlobal(QPointF(x, 5)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&m, &move);
    }
    QTest::mouseRelease(&m, Qt::LeftButton, {}, QPoint(0, 5));
    // end is the first column past the first copy.
    int end = m.Offset() + width;  // the first copy ends here...
    ASSERT_GT(end, 0);
    ASSERT_LT(end + 10, 100);
    auto has = columns();
    // ...the gap is empty, and the second copy starts Gap pixels later.
    for (int x = end + 1; x < end + 10; ++x)
        EXPECT_FALSE(has[static_cast<size_t>(x)]) << "column " << x;
    // Any text column from end + 10 on belongs to the second copy, which starts Gap = 10 pixels
    // after end.
    bool second = false;
    for (int x = end + 10; x < 100; ++x)
        second = second || has[static_cast<size_t>(x)];
    EXPECT_TRUE(second);
}

} // namespace
