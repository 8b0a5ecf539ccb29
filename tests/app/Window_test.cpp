// The window's parts as its definition lays them out: names, texts, sizes.
#include "tests/app/AppHarness.h"

#include "app/MessageBox.h"
#include "app/PickSiteFrm.h"
#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/ColoredGauge.h"
#include "controls/FramedButton.h"
#include "controls/MarqueeCtrl.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

using namespace std::chrono_literals;

// Starts the window, waits until the notebook shows the "NewInstallation" page, then checks each
// named part against the window's layout definition: object names, button texts, sizes, enabled
// and hidden states, gauge spacing, timer interval, full-screen geometry and the site picker.
TEST_F(AppTest, EveryPartIsThereUnderItsNameWithItsTextAndSize) {
    StartWindow({"http://127.0.0.1:9/"});
    // Waits until the start-up step that picks a page has run, so every check below sees the
    // settled window and not one still loading.
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    TUpdateFrm* f = Frm();
    EXPECT_EQ(f->objectName(), "UpdateFrm");
    EXPECT_TRUE(f->windowFlags() & Qt::FramelessWindowHint);
    // findChild looks parts up by objectName, so a part that exists but carries another name fails
    // here; QObject rather than QWidget is searched because "Timer" and
    // "InternationalizerComponent1" need not be widgets.
    for (const char* name : {"HTMLView", "Marquee", "Notebook", "Loading", "NewInstallation", "Updating", "Label1",
                             "InstallTools", "Label2", "PathEdit", "UpdateTools", "OverallPages", "Prgress", "Start",
                             "OverallStatus", "TotalProgress", "Label4", "SmallTotalProgress", "Status",
                             "TaskProgress", "Timer", "InternationalizerComponent1"})
        EXPECT_NE(f->findChild<QObject*>(name), nullptr) << name;

    // Pairs each button member with the object name and caption it must carry, so one loop checks
    // all eight alike.
    struct ButtonCase {
        TFramedButton* button;
        const char* name;
        const char* text;
    };
    for (const auto& b : {ButtonCase{f->FramedButton4, "FramedButton4", "Browse..."},
                          ButtonCase{f->FramedButton2, "FramedButton2", "Minimize"},
                          ButtonCase{f->FramedButton3, "FramedButton3", "Quit"},
                          ButtonCase{f->InstallBtn, "InstallBtn", "Install"},
                          ButtonCase{f->PlayNow, "PlayNow", "Play Now"},
                          ButtonCase{f->Quit, "Quit", "Minimize"},
                          ButtonCase{f->FramedButton1, "FramedButton1", "Quit"},
                          ButtonCase{f->Retry, "Retry", "Retry"}}) {
        EXPECT_EQ(b.button->objectName(), b.name);
        EXPECT_EQ(b.button->Text(), b.text) << b.name;
        // All eight buttons share one size, 86 by 22 pixels, whatever their text.
        EXPECT_EQ(b.button->size(), QSize(86, 22)) << b.name;
    }
    EXPECT_FALSE(f->Retry->isEnabled());
    EXPECT_TRUE(f->PlayNow->isHidden());
    EXPECT_EQ(f->Label1->text(), "Loading...");
    EXPECT_EQ(f->Status->text(), "Searching for new components...");
    EXPECT_EQ(f->OverallStatus->text(), "Overall progress:");

    EXPECT_EQ(f->TotalProgress->size(), QSize(377, 17));
    EXPECT_EQ(f->TaskProgress->size(), QSize(377, 17));
    EXPECT_EQ(f->SmallTotalProgress->size(), QSize(91, 7));
    // The large gauge repeats its bars every 5 pixels and the small copy every 4, matching their
    // heights of 17 and 7.
    EXPECT_EQ(f->TotalProgress->Spacing(), 5);
    EXPECT_EQ(f->SmallTotalProgress->Spacing(), 4);

    // The marquee is kept but never shown; its text follows the window's state.
    EXPECT_TRUE(f->Marquee->isHidden());
    // Although hidden, the marquee keeps its height of 33 pixels.
    EXPECT_EQ(f->Marquee->height(), 33);
    EXPECT_EQ(f->Timer->interval(), 50);

    // Full screen, the lower third for the pages, the panels centred.
    EXPECT_EQ(f->geometry(), QGuiApplication::primaryScreen()->geometry());
    // Integer division: on a 1080-pixel-high screen the notebook must be exactly 360 pixels high.
    EXPECT_EQ(f->Notebook->height(), f->height() / 3);
    // Centred with integer division: on a 1920-wide window a 400-wide panel must sit at x = 760.
    EXPECT_EQ(f->InstallTools->x(), (f->width() - f->InstallTools->width()) / 2);
    EXPECT_EQ(f->UpdateTools->x(), (f->width() - f->UpdateTools->width()) / 2);

    // The site picker exists from start-up, already sized and labelled, but stays hidden with
    // Continue disabled until it is needed.
    TPickSiteFrm* p = Pick();
    EXPECT_EQ(p->size(), QSize(320, 217));
    EXPECT_EQ(p->OverallStatus->text(), "Choose the nearest location and click Continue:");
    EXPECT_EQ(p->btContinue->Text(), "Continue >");
    EXPECT_EQ(p->btContinue->size(), QSize(96, 22));
    EXPECT_FALSE(p->btContinue->isEnabled());
    EXPECT_TRUE(p->isHidden());
}

// Runs start-up once with a browser factory that throws and once with one that returns null; in
// both cases exactly one error box must be shown, the browser stays null, the window hides itself
// and start-up still reaches the installation page.
TEST_F(AppTest, NoWebClientIsReportedTheWindowClosesAndStartUpGoesOn) {
    struct Maker {
        const char* how;
        std::function<TCustomWebBrowser*()> make;
    };
    // Puts the static browser factory back when the test ends, including when an ASSERT leaves the
    // loop early, so later tests get a real browser again.
    struct Restore {
        std::function<TCustomWebBrowser*()> saved = TUpdateFrm::MakeBrowser;
        ~Restore() { TUpdateFrm::MakeBrowser = saved; }
    } restore;
    for (const auto& m : {Maker{"throws", []() -> TCustomWebBrowser* { throw std::runtime_error("no engine"); }},
                          Maker{"gives none", []() -> TCustomWebBrowser* { return nullptr; }}}) {
        SCOPED_TRACE(m.how);
        // Cleared on each pass so the count of exactly one box applies to that pass alone.
        boxes.clear();
        TUpdateFrm::MakeBrowser = m.make;
        StartWindow({"http://127.0.0.1:9/"});
        // The step after the page still ran: with no installation, the
        // installation page is up.
        ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text,
                  "Could not initialize Web client. Please be sure you have installed Internet Explorer 4.0 or "
                  "greater.");
        EXPECT_EQ(boxes[0].caption, "Error");
        // The box has the caption "Error" but no icon.
        EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
        EXPECT_EQ(Frm()->Browser, nullptr);
        EXPECT_TRUE(Pump([&] { return !Frm()->isVisible(); }));
        // Tears the window down so the next pass starts a fresh one with the next factory.
        DestroyWindow();
    }
}

// Each label's size hint is taken once for the plain text and once for the text with tags; it must
// grow past one and a half times, which only happens if the tags are drawn as characters.
TEST_F(AppTest, TextsFromTheSiteOrATranslationAreNeverMarkup) {
    // Drawn literally, "a<b>x</b>.cab" is more than twice as wide as "ax.cab";
    // read as markup, it is "ax.cab" with a bold x.
    const QString markup = "a<b>x</b>.cab", shown = "ax.cab";
    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    TUpdateFrm* f = Frm();
    for (TLabel* label : {f->Label1, f->Label2, f->OverallStatus, f->Label4, f->Status, Pick()->OverallStatus}) {
        label->SetCaption(shown);
        int plainWidth = label->sizeHint().width();
        label->SetCaption(markup);
        // Worked case: if "ax.cab" is 40 pixels wide, the literal "a<b>x</b>.cab" must be wider
        // than 60.
        EXPECT_GT(label->sizeHint().width(), plainWidth * 3 / 2) << label->objectName().toStdString();
    }
    std::vector<int> widths;
    // The hook sees every message box before it is shown and records the width its text label asks
    // for, or -1 when the label is not found, which then fails the check below.
    onMessageBox = [&](QMessageBox* box) {
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        widths.push_back(label ? label->sizeHint().width() : -1);
    };
    ShowMessageBox(f, shown.toStdString(), "Error", QMessageBox::Critical);
    ShowMessageBox(f, markup.toStdString(), "Error", QMessageBox::Critical);
    ASSERT_EQ(widths.size(), 2u);
    // Without a positive first width the comparison below would prove nothing.
    ASSERT_GT(widths[0], 0);
    EXPECT_GT(widths[1], widths[0] * 3 / 2);
}

// Watches the first Show and first Paint of the window through an application-wide filter, so the
// geometry at those two moments can be compared with the screen.
TEST_F(AppTest, StartUpLaysTheWindowOutBeforeItsFirstFrame) {
    // What the window looked like when it was put on the screen and when it
    // was first painted.
    struct Watch : QObject {
        // Read on each event because the window does not exist until StartWindow creates it;
        // before that it yields null.
        std::function<TUpdateFrm*()> frm;
        QRect shownAt, paintedAt;
        int notebookHeight = -1;
        explicit Watch(std::function<TUpdateFrm*()> f) : frm(std::move(f)) {}
        bool eventFilter(QObject* obj, QEvent* e) override {
            TUpdateFrm* f = frm();
            // Show is caught on the native window handle and Paint on the widget; the isNull
            // checks keep only the first of each.
            if (f && e->type() == QEvent::Show && obj == f->windowHandle() && shownAt.isNull())
                shownAt = f->windowHandle()->geometry();
            if (f && e->type() == QEvent::Paint && obj == f && paintedAt.isNull()) {
                paintedAt = f->geometry();
                notebookHeight = f->Notebook->height();
            }
            // Returns false so every event still reaches its target.
            return false;
        }
    } watch([this] { return Frm(); });
    qApp->installEventFilter(&watch);
    StartWindow({"http://127.0.0.1:9/"});
    // The wait's result is not asserted: if no paint arrives, paintedAt stays empty and the
    // comparisons below fail instead.
    Pump([&] { return !watch.paintedAt.isNull(); }, 10s);
    qApp->removeEventFilter(&watch);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(watch.shownAt, screen);
    // The painted geometry and notebook height are checked only when the platform is not
    // "offscreen"; the shown geometry is checked on every platform.
    if (QGuiApplication::platformName() != "offscreen") {
        EXPECT_EQ(watch.paintedAt, screen);
        EXPECT_EQ(watch.notebookHeight, screen.height() / 3);
    }
}
