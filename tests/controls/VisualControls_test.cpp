/*
 * Checks the base class for panels that build their own contents: TSitePanel counts its
 * LoadDescription calls. The tests follow when loading happens and how the panel then blends into
 * its parent. They also check how colour numbers from window settings become QColor values, and
 * which window form translation finds.
 */
#include "controls/VisualControls.h"

#include <QLabel>
#include <gtest/gtest.h>

#include "tests/controls/QtApp.h"

#include "l10n/InternationalizerComponent.h"

namespace {

// A panel class that carries its own contents.
class TSitePanel : public TVisualControl {
public:
    int loads = 0;
    QLabel* label = nullptr;

protected:
    // Each call adds a new label, so loads also tells how many labels were made.
    void LoadDescription() override {
        ++loads;
        label = new QLabel("Pick a site", this);
        label->setObjectName("SiteLabel");
    }
};

TEST(VisualControl, LoadsItsContentsWhenGivenAParentAndBlendsIn) {
    QtApp();
    QWidget parent;
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Window, QColor(0x12, 0x34, 0x56));
    parent.setPalette(palette);

    auto* panel = new TSitePanel;
    panel->SetCaption("design-time caption");
    EXPECT_EQ(panel->loads, 0);
    EXPECT_EQ(panel->frameShape(), QFrame::Panel);

    // The first parent triggers LoadDescription, clears the caption, drops the frame and takes the
    // parent's window colour.
    panel->setParent(&parent);
    EXPECT_EQ(panel->loads, 1);
    ASSERT_NE(panel->findChild<QLabel*>("SiteLabel"), nullptr);
    EXPECT_EQ(panel->Caption(), "");
    EXPECT_EQ(panel->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(panel->palette().color(QPalette::Window), QColor(0x12, 0x34, 0x56));

    QWidget other;
    panel->setParent(&other);  // contents are loaded once
    EXPECT_EQ(panel->loads, 1);
    panel->setParent(&parent);
}

TEST(VisualControl, ColourNumbersOfWindowSettings) {
    // The number is read with its low byte as red: 33023 is 0x0080FF, giving red 0xFF, green 0x80
    // and blue 0, and 5265721 is 0x505939.
    EXPECT_EQ(ColorFromTColor(33023), QColor(0xFF, 0x80, 0x00));    // the marquee's orange
    EXPECT_EQ(ColorFromTColor(5265721), QColor(0x39, 0x59, 0x50));  // the buttons' frame
    EXPECT_EQ(ColorFromTColor(0xFFFFFF), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(ColorFromTColor(0), QColor(0, 0, 0));
}

TEST(VisualControl, IsARootOfFormTranslation) {
    QtApp();
    QWidget window;
    window.setObjectName("UpdateFrm");
    auto* panel = new TSitePanel;
    panel->setObjectName("SitePanel");
    panel->setParent(&window);
    // The translator is created on a label inside the panel, yet Window() returns the panel rather
    // than the top window.
    auto* translator = new TInternationalizerComponent(panel->label);
    EXPECT_EQ(translator->Window(), panel);
}

} // namespace
