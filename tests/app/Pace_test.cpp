// The window keeps pace with the engine: a pass of many small items repaints
// the window at the timer's pace, not once per notification, and what is on
// the screen at the end is what the last notification left.
#include "tests/app/AppHarness.h"

#include "app/RepaintPace.h"
#include "app/UpdateFrm.h"
#include "app/Widgets.h"
#include "controls/ColoredGauge.h"
#include "controls/FramedButton.h"

#include <QEvent>
#include <QObject>

#include <chrono>
#include <map>
#include <string>

using namespace std::chrono_literals;

namespace {

// Records, for each watched part, how often it was painted and what it
// showed when it was last painted (a label's text, a gauge's position).
class PaintLog : public QObject {
public:
    void Watch(QWidget* w) {
        w->installEventFilter(this);
        paints[w] = 0;
    }
    static QString Value(QObject* w) {
        if (auto* label = qobject_cast<TLabel*>(w))
            return label->text();
        if (auto* gauge = qobject_cast<TColorGauge*>(w))
            return QString::number(gauge->Position());
        return {};
    }
    std::map<QObject*, int> paints;
    std::map<QObject*, QString> shown;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && paints.count(watched)) {
            ++paints[watched];
            shown[watched] = Value(watched);
        }
        return false;
    }
};

} // namespace

TEST_F(AppTest, APassOfManySmallItemsRepaintsAtTheTimersPaceAndEndsOnTheLastValues) {
    // 400 files just over the cabinet limit: each is a download of its own,
    // with its notifications, from the real test server. No building
    // images: the images pass fails at once and the window stays, with
    // Retry, to be looked at.
    const std::string blob(66 * 1024, 'k');
    for (int folder = 0; folder < 8; ++folder)
        for (int file = 0; file < 50; ++file)
            Box().Write("tree/data" + std::to_string(folder) + "/item" + std::to_string(file) + ".dat", blob);
    std::string site = ServeSite(Box().Path() + "tree");
    std::string dir = Box().MakeDir("client");
    WriteSetting("Path", dir);
    StartWindow({site});

    TUpdateFrm* f = Frm();
    PaintLog log;
    for (QWidget* w : std::initializer_list<QWidget*>{f->Status, f->OverallStatus, f->TaskProgress, f->TotalProgress,
                                                      f->SmallTotalProgress})
        log.Watch(w);
    ASSERT_TRUE(Pump([&] { return f->Notebook->ActivePage() == "Updating"; }));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pump([&] { return f->Retry->isEnabled(); }, 120s)) << f->Status->text().toStdString();
    auto span = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(f->PlayNow->isHidden()) << "the main pass failed: " << f->Status->text().toStdString();

    // The status changes with every notification (hundreds in this pass);
    // the screen is drawn at most once per 50 ms tick. Two per tick, plus a
    // few for showing the page, leaves a wide margin for timer jitter while
    // staying well below one paint per notification (about six per tick
    // here when every notification paints).
    const long ticks = std::chrono::duration_cast<std::chrono::milliseconds>(span).count() / 50 + 1;
    for (const auto& [w, n] : log.paints)
        EXPECT_LE(n, 2 * ticks + 5) << w->objectName().toStdString() << " over " << ticks << " ticks";

    // A repaint that was held is handed over within one tick: afterwards
    // every part on the screen shows what the last notification and the
    // failure left. (The overall line and its gauge sit on the page that the
    // end of the main pass put away.)
    ASSERT_TRUE(Pump([&] { return !f->RepaintPace->Held(); }, 5s));
    PumpFor(120ms);
    EXPECT_FALSE(f->RepaintPace->Held());
    EXPECT_EQ(f->Status->text().left(29), "ERROR: File download failed (");
    EXPECT_EQ(f->SmallTotalProgress->Position(), 0);  // the failed images pass fetched nothing
    EXPECT_EQ(f->TaskProgress->Position(), 0);
    int checked = 0;
    for (const auto& [w, value] : log.shown) {
        auto* widget = static_cast<QWidget*>(w);
        if (!widget->isVisible())
            continue;
        ++checked;
        EXPECT_EQ(value, PaintLog::Value(w)) << widget->objectName().toStdString();
    }
    EXPECT_EQ(checked, 3);
}
