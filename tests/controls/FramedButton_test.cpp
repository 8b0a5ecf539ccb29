/*
 * Tests the framed button's drawing and behaviour. Every colour role is given a distinct value, so
 * each pixel of an offscreen render tells which role painted it; outline and colour-set helpers
 * then check frame position and text colour for each hover, press, enabled and group state. A
 * fixture of three buttons on one shown parent drives real mouse clicks to check clicks, the
 * pressed-look timer and group selection. ReleaseTimerTick stands in for the timer running out, so
 * most timing checks need no waiting.
 */
#include "controls/FramedButton.h"

#include <QEnterEvent>
#include <QTest>
#include <gtest/gtest.h>
#include <set>

#include "tests/controls/QtApp.h"
#include "tests/support/PaintCounter.h"
#include "tests/support/WaitFor.h"

namespace {

// Distinct colours for each role, so no two roles can be mistaken for one another in a render.
const QColor kSurface(0x10, 0x20, 0x30);  // the parent's surface under the button
const QColor kFrame(0xC0, 0x00, 0x00);
const QColor kSelFrame(0x00, 0xC0, 0x00);
const QColor kSelText(0x00, 0x00, 0xC0);
const QColor kFont(0xE0, 0xE0, 0x00);
const QColor kDisable(0x00, 0xE0, 0xE0);
const QColor kNorGrp(0xE0, 0x00, 0xE0);
const QColor kSelGrp(0xFF, 0x80, 0x00);
const QColor kGrpBk(0x50, 0x50, 0x50);

// Frame margin 2 and text margin 4 put the text area 6 pixels in from each edge, the inset used by
// the checks below.
void Style(TFramedButton& b) {
    b.resize(86, 22);
    b.SetFrameColor(kFrame);
    b.SetSelFrameColor(kSelFrame);
    b.SetSelTextColor(kSelText);
    b.SetFontColor(kFont);
    b.SetDisableColor(kDisable);
    b.SetNorGrpColor(kNorGrp);
    b.SetSelGrpColor(kSelGrp);
    b.SetGrpBkColor(kGrpBk);
    b.SetFrameMargin(2);
    b.SetTextMargin(4);
    b.SetAlign(TFramedButton::fbaCenter);
    QFont font("DejaVu Sans");
    font.setBold(true);
    font.setPixelSize(11);
    b.setFont(font);
    b.SetText("Play Now");
}

QRgb Rgb(const QColor& c) { return c.rgb() & 0xFFFFFF; }

// The colour of every pixel on the rectangle's one-pixel outline, or an
// invalid colour when they differ.
QColor Outline(const QImage& image, const QRect& r) {
    std::set<QRgb> seen;
    for (int x = r.left(); x <= r.right(); ++x) {
        seen.insert(image.pixel(x, r.top()) & 0xFFFFFF);
        seen.insert(image.pixel(x, r.bottom()) & 0xFFFFFF);
    }
    for (int y = r.top(); y <= r.bottom(); ++y) {
        seen.insert(image.pixel(r.left(), y) & 0xFFFFFF);
        seen.insert(image.pixel(r.right(), y) & 0xFFFFFF);
    }
    // Returns a valid colour only when every outline pixel has the same RGB; mixed pixels give an
    // invalid colour, which fails the comparison.
    return seen.size() == 1 ? QColor(*seen.begin()) : QColor();
}

std::set<QRgb> Colours(const QImage& image, const QRect& r) {
    std::set<QRgb> seen;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            seen.insert(image.pixel(x, y) & 0xFFFFFF);
    return seen;
}

// Sends synthetic enter and leave events straight to the button, so the hover state changes
// without moving a real mouse.
void Hover(TFramedButton& b, bool in) {
    if (in) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&b, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&b, &leave);
    }
}

struct LookCase {
    const char* name;
    bool hovered, pressed, enabled, groupSelected;
    QColor background;  // what fills the inside of the frame (the surface where nothing is drawn)
    QColor frame;
    bool frameAtEdge;  // the pressed look: the frame runs along the client rectangle
    QColor text;
};

class Looks : public ::testing::TestWithParam<LookCase> {};

TEST_P(Looks, FrameAndTextColours) {
    QtApp();
    const LookCase& c = GetParam();
    // Each look is checked framed and unframed; unframed, the frame's place must show the
    // background instead.
    for (bool hilFramed : {true, false}) {
        QWidget parent;
        TFramedButton b(&parent);
        Style(b);
        b.SetHilFramed(hilFramed);
        if (c.groupSelected) {
            b.SetGroupIndex(1);
            b.SetSelected(true);
        }
        b.setEnabled(c.enabled);
        Hover(b, c.hovered);
        // The right button gives the pressed look without a click, so the look can be checked
        // without firing OnClick.
        if (c.pressed)
            QTest::mousePress(&b, Qt::RightButton, {}, QPoint(5, 5));
        QImage image = b.RenderImage(kSurface);
        SCOPED_TRACE(std::string(c.name) + (hilFramed ? " framed" : " unframed"));

        QRect edge = image.rect();
        QRect inset = edge.adjusted(2, 2, -2, -2);
        // The pressed look draws the frame on the outermost pixels; otherwise it lies 2 pixels in.
        // On 86 by 22 that is (0,0)-(85,21) against (2,2)-(83,19), and whichever rectangle is not
        // the frame must show the background.
        QRect frameRect = c.frameAtEdge ? edge : inset;
        QRect other = c.frameAtEdge ? inset : edge;
        if (hilFramed)
            EXPECT_EQ(Rgb(Outline(image, frameRect)), Rgb(c.frame));
        else
            EXPECT_EQ(Rgb(Outline(image, frameRect)), Rgb(c.background));
        EXPECT_EQ(Rgb(Outline(image, other)), Rgb(c.background));

        // Text: inset by FrameMargin + TextMargin.
        auto inside = Colours(image, edge.adjusted(6, 6, -6, -6));
        EXPECT_TRUE(inside.count(Rgb(c.text))) << "text colour missing";
        // Every other role colour must be missing from the text area, so only the one expected
        // text colour is used.
        for (QColor foreign : {kFrame, kSelFrame, kSelText, kFont, kDisable, kNorGrp, kSelGrp})
            if (Rgb(foreign) != Rgb(c.text)) {
                EXPECT_FALSE(inside.count(Rgb(foreign))) << "foreign colour " << std::hex << Rgb(foreign);
            }
        // Outside the text rectangle and off the frame: the background only.
        EXPECT_EQ(Colours(image, QRect(3, 3, 2, 16)), std::set<QRgb>{Rgb(c.background)});
    }
}

// Parameters are named by index because gtest names may not hold the spaces and commas in the case
// descriptions.
INSTANTIATE_TEST_SUITE_P(
    FramedButton, Looks,
    ::testing::Values(
        LookCase{"normal", false, false, true, false, kSurface, kFrame, false, kFont},
        LookCase{"pressed, not hovered: no pressed look", false, true, true, false, kSurface, kFrame, false, kFont},
        LookCase{"hovered", true, false, true, false, kSurface, kSelFrame, false, kSelText},
        LookCase{"hovered and pressed", true, true, true, false, kSurface, kSelFrame, true, kFrame},
        LookCase{"disabled", false, false, false, false, kSurface, kDisable, false, kDisable},
        LookCase{"disabled ignores hovering", true, false, false, false, kSurface, kDisable, false, kDisable},
        LookCase{"group selected", false, false, true, true, kGrpBk, kNorGrp, false, kNorGrp},
        LookCase{"group selected, pressed", false, true, true, true, kGrpBk, kNorGrp, true, kFrame},
        LookCase{"group selected, hovered", true, false, true, true, kGrpBk, kSelGrp, false, kSelGrp}),
    [](const ::testing::TestParamInfo<LookCase>& info) { return "Look" + std::to_string(info.index); });

// Leftmost and rightmost columns holding a text pixel.
std::pair<int, int> TextExtent(const QImage& image, const QColor& text) {
    // Scans everything but the outermost rows and columns; with no text pixel it returns (width,
    // -1).
    int left = image.width(), right = -1;
    for (int y = 1; y < image.height() - 1; ++y)
        for (int x = 1; x < image.width() - 1; ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) == Rgb(text)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

// On a 120-wide button, left-aligned text must start at columns 6 to 8 and right-aligned text must
// end at 111 to 113. Centred text must sit within 2.5 pixels of column 60, and the text must be
// equally wide in all three alignments.
TEST(FramedButton, Alignments) {
    QtApp();
    TFramedButton b;
    Style(b);
    b.resize(120, 22);
    b.SetText("Quit");
    b.SetAlign(TFramedButton::fbaLeft);
    auto left = TextExtent(b.RenderImage(kSurface), kFont);
    b.SetAlign(TFramedButton::fbaRight);
    auto right = TextExtent(b.RenderImage(kSurface), kFont);
    b.SetAlign(TFramedButton::fbaCenter);
    auto centre = TextExtent(b.RenderImage(kSurface), kFont);
    ASSERT_GE(left.first, 6);
    EXPECT_LE(left.first, 8);
    EXPECT_LE(right.second, 120 - 7);
    EXPECT_GE(right.second, 120 - 9);
    EXPECT_NEAR((centre.first + centre.second) / 2.0, 60, 2.5);
    EXPECT_EQ(right.second - right.first, left.second - left.first);
}

class ButtonFixture : public ::testing::Test, WithQtApp {
protected:
    // Three buttons at x 0, 100 and 200 on a shown 400 by 40 parent, each counting its own clicks.
    void SetUp() override {
        parent.resize(400, 40);
        for (int i = 0; i < 3; ++i) {
            buttons[i] = new TFramedButton(&parent);
            Style(*buttons[i]);
            buttons[i]->move(i * 100, 5);
            QObject::connect(buttons[i], &TFramedButton::OnClick, [this, i] { ++clicks[i]; });
        }
        parent.show();
    }
    void Click(int i, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(buttons[i], button, {}, QPoint(10, 10));
    }
    QWidget parent;
    TFramedButton* buttons[3] = {};
    int clicks[3] = {};
};

// After a click the button stays pressed, with its release timer running, until the timer fires; a
// click while pressed is dropped. ReleaseTimerTick fires it by hand.
TEST_F(ButtonFixture, SecondClickWithinTheSecondIsSwallowed) {
    TFramedButton& b = *buttons[0];
    Click(0);
    EXPECT_EQ(clicks[0], 1);
    EXPECT_TRUE(b.Pressed());
    EXPECT_TRUE(b.ReleaseTimerEnabled());
    Click(0);  // half a second later: the second has not run out
    EXPECT_EQ(clicks[0], 1);
    EXPECT_TRUE(b.Pressed());

    b.ReleaseTimerTick();  // the second is over
    EXPECT_FALSE(b.Pressed());
    EXPECT_FALSE(b.ReleaseTimerEnabled());
    Click(0);  // two seconds after the first
    EXPECT_EQ(clicks[0], 2);
}

TEST_F(ButtonFixture, ReleaseTimerEndsThePressedLookByItself) {
    TFramedButton& b = *buttons[0];
    Click(0);
    ASSERT_TRUE(b.Pressed());
    // The real timer must end the pressed look on its own within 10 seconds, after which a click
    // counts again.
    EXPECT_TRUE(testsupport::WaitFor([&] { return !b.Pressed(); }, std::chrono::seconds(10),
                                     [] { QApplication::processEvents(); }));
    Click(0);
    EXPECT_EQ(clicks[0], 2);
}

TEST_F(ButtonFixture, PressedLookStaysForItsSecondWhenTheMouseLeaves) {
    TFramedButton& b = *buttons[0];
    Hover(b, true);
    Click(0);
    Hover(b, false);
    QImage image = b.RenderImage(kSurface);
    // Hovered and pressed, the frame runs along the outer edge in the selected-frame colour, even
    // after the mouse leaves.
    EXPECT_EQ(Rgb(Outline(image, image.rect())), Rgb(kSelFrame));  // the pressed look's frame
    b.ReleaseTimerTick();
    image = b.RenderImage(kSurface);
    // Once the timer fires, the normal frame is back 2 pixels in and the outer edge shows the
    // surface.
    EXPECT_EQ(Rgb(Outline(image, image.rect().adjusted(2, 2, -2, -2))), Rgb(kFrame));  // normal again
    EXPECT_EQ(Rgb(Outline(image, image.rect())), Rgb(kSurface));
}

// With group index 1, a right click selects the button and starts the pressed look without
// OnClick, so a left click in that second is dropped too.
TEST_F(ButtonFixture, RightPressGivesThePressedLookButNoClick) {
    TFramedButton& b = *buttons[0];
    b.SetGroupIndex(1);
    Click(0, Qt::RightButton);
    EXPECT_EQ(clicks[0], 0);
    EXPECT_TRUE(b.Pressed());
    EXPECT_TRUE(b.Selected());
    Click(0);  // a left click within that second is swallowed
    EXPECT_EQ(clicks[0], 0);
    b.ReleaseTimerTick();
    Click(0);
    EXPECT_EQ(clicks[0], 1);
}

// The release at x = 200 lies outside the 86-wide button, so no click fires, yet the pressed-look
// timer still started.
TEST_F(ButtonFixture, PressOutsideReleaseGivesNoClick) {
    QTest::mousePress(buttons[0], Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseRelease(buttons[0], Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_EQ(clicks[0], 0);
    EXPECT_TRUE(buttons[0]->ReleaseTimerEnabled());
}

TEST_F(ButtonFixture, GroupSelection) {
    for (auto* b : buttons)
        b->SetGroupIndex(1);
    auto selected = [&] {
        std::string s;
        for (auto* b : buttons)
            s += b->Selected() ? '1' : '0';
        return s;
    };
    // Fires the timer after each click so the next click on any button is not dropped.
    auto pressAndSettle = [&](int i) {
        Click(i);
        buttons[i]->ReleaseTimerTick();
    };
    pressAndSettle(0);
    EXPECT_EQ(selected(), "100");
    pressAndSettle(2);
    EXPECT_EQ(selected(), "001");
    // Clicking the selected button keeps it selected while AllowAllUp is false; with it true, the
    // same click unselects it, leaving none selected.
    pressAndSettle(2);  // pressing the selected one again keeps it
    EXPECT_EQ(selected(), "001");
    buttons[2]->SetAllowAllUp(true);
    pressAndSettle(2);  // ...unless all may be up
    EXPECT_EQ(selected(), "000");

    buttons[1]->SetSelected(true);
    EXPECT_EQ(selected(), "010");
    // Moving button 0 to group 2 lets it be selected next to button 1 in group 1.
    buttons[0]->SetGroupIndex(2);  // another group is left alone
    buttons[0]->SetSelected(true);
    EXPECT_EQ(selected(), "110");
}

// Paints are counted right after each call with no event processing, so a change must repaint
// within the call; setting the colour it already has must not repaint.
TEST_F(ButtonFixture, TextChangeRepaintsSameColourDoesNot) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QApplication::processEvents();
    testsupport::PaintCounter counter;
    buttons[0]->installEventFilter(&counter);
    buttons[0]->SetText("Retry");
    EXPECT_EQ(counter.paints, 1);
    buttons[0]->SetFrameColor(kFrame);
    EXPECT_EQ(counter.paints, 1);
    buttons[0]->SetFrameColor(kSelGrp);
    EXPECT_EQ(counter.paints, 2);
}

// Defaults read through the property system, so these names must be declared properties of the
// button.
TEST(FramedButton, InitialValues) {
    QtApp();
    TFramedButton b;
    EXPECT_EQ(b.property("FrameColor").value<QColor>(), QColor(Qt::black));
    EXPECT_EQ(b.property("SelGrpColor").value<QColor>(), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_TRUE(b.property("Framed").toBool());
    EXPECT_TRUE(b.property("HilFramed").toBool());
    EXPECT_EQ(b.Align(), TFramedButton::fbaLeft);
    EXPECT_EQ(b.property("GroupIndex").toInt(), 0);
    EXPECT_FALSE(b.property("Selected").toBool());
    EXPECT_FALSE(b.property("AllowAllUp").toBool());
    EXPECT_EQ(b.property("Text").toString(), "");
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
}

} // namespace
