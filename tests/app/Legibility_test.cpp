// The program's boxes and dialogs are legible over the black window: their
// texts are measured on screen, in Qt's own style and under a dark desktop
// theme.
#include "tests/app/AppHarness.h"

#include "app/BrowseDialog.h"
#include "app/MessageBox.h"
#include "app/UpdateFrm.h"
#include "app/Widgets.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

double Luminance(QRgb c) {
    auto channel = [](int v) {
        double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// The contrast ratio (1 to 21) between the commonest colour of the area,
// its background, and the pixel that differs most from it, its text.
double TextContrast(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    if (counts.isEmpty())
        return 0;
    QRgb background = std::max_element(counts.keyValueBegin(), counts.keyValueEnd(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; })
                          ->first;
    double lb = Luminance(background), best = 1;
    for (auto it = counts.keyBegin(); it != counts.keyEnd(); ++it) {
        double lt = Luminance(*it);
        best = std::max(best, (std::max(lb, lt) + 0.05) / (std::min(lb, lt) + 0.05));
    }
    return best;
}

// Every text label of `w`, as it stands on the screen, reaches the contrast
// that legible text needs (4.5, the usual rule for body text). Returns how
// many labels were measured.
int ExpectLegible(QWidget* w, const std::string& what) {
    QImage shot = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::string dir = KELVORA_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    shot.save(QString::fromStdString(dir + "/legible-" + what + ".png"));
    int measured = 0;
    for (QLabel* label : w->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || label->window() != w)
            continue;
        QRect area(label->mapTo(w, QPoint(0, 0)), label->size());
        area = QRect(area.topLeft() * shot.devicePixelRatio(), area.size() * shot.devicePixelRatio());
        double contrast = TextContrast(shot, area);
        EXPECT_GE(contrast, 4.5) << what << ": \"" << label->text().toStdString() << "\"";
        ++measured;
    }
    return measured;
}

// The palette of a dark desktop theme.
QPalette DarkPalette() {
    QPalette p;
    const QColor window(0x35, 0x35, 0x35), base(0x2A, 0x2A, 0x2A), text(0xEE, 0xEE, 0xEE);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, QColor(0x20, 0x20, 0x20));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, QColor(0x2A, 0x82, 0xDA));
    p.setColor(QPalette::HighlightedText, Qt::black);
    return p;
}

} // namespace

TEST_F(AppTest, EveryBoxAndDialogIsLegibleInQtsStyleAndUnderADarkTheme) {
    if (QGuiApplication::platformName() == "offscreen")
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const QPalette saved = QApplication::palette();
    struct Restore {
        QPalette palette;
        ~Restore() { QApplication::setPalette(palette); }
    } restore{saved};

    StartWindow({"http://127.0.0.1:9/"});
    ASSERT_TRUE(Pump([&] { return Frm()->Notebook->ActivePage() == "NewInstallation"; }));
    TUpdateFrm* f = Frm();

    for (const char* theme : {"qt", "dark"}) {
        SCOPED_TRACE(theme);
        QApplication::setPalette(std::string(theme) == "dark" ? DarkPalette() : saved);
        PumpFor(100ms);

        // The message boxes of the program, each kind over what it opens on.
        TBrowseDialog browse(f, f->PathEdit->text());
        struct Box {
            const char* what;
            QWidget* parent;
            QMessageBox::Icon icon;
            QMessageBox::StandardButtons buttons;
        } kinds[] = {
            {"error", f, QMessageBox::Critical, QMessageBox::Ok},
            {"web-client", f, QMessageBox::NoIcon, QMessageBox::Ok},
            {"foreign-folder", f, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No},
            {"new-folder", &browse, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
            {"crash-report", nullptr, QMessageBox::Critical, QMessageBox::Ok},
        };
        for (const auto& kind : kinds) {
            int measured = 0;
            onMessageBox = [&](QMessageBox* box) {
                measured = ExpectLegible(box, std::string(theme) + "-" + kind.what);
            };
            ShowMessageBox(kind.parent, "Installation failed.", "Error", kind.icon, kind.buttons);
            EXPECT_EQ(measured, 1) << kind.what;  // the text was on the screen
        }
        onMessageBox = nullptr;

        // The folder dialog of "Browse...".
        browse.show();
        ASSERT_TRUE(Pump([&] { return browse.isVisible(); }, 5s));
        PumpFor(200ms);
        EXPECT_GT(ExpectLegible(&browse, std::string(theme) + "-browse"), 0);
        browse.hide();

        // The hint of a failed pass on the status line.
        f->Status->SetCaption("ERROR: File download failed (maps/region01.map).");
        QToolTip::showText(f->Status->mapToGlobal(QPoint(4, 4)), f->Status->text(), f->Status);
        QWidget* tip = nullptr;
        ASSERT_TRUE(Pump(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->inherits("QTipLabel") && w->isVisible())
                        tip = w;
                return tip != nullptr;
            },
            5s));
        PumpFor(100ms);
        QImage shot = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_GE(TextContrast(shot, shot.rect()), 4.5) << "status hint";
        QToolTip::hideText();
    }
}
