/*
 * Builds the fixed-size, frameless site dialog: a label, a list and a framed "Continue >" button
 * on a black background. A change of selection in the list runs ServerListClick, which switches
 * the button on or off, and the button's OnClick accepts the dialog. The list is not filled here;
 * it is reached through the public ServerList member.
 */
#include "app/PickSiteFrm.h"

#include "app/Widgets.h"
#include "controls/FramedButton.h"

TPickSiteFrm::TPickSiteFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("PickSiteFrm");
    setWindowTitle("Kelvora Online Installer");
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(320, 217);
    setAttribute(Qt::WA_StyledBackground, true);
    // A 2-pixel frame around a black area.
    setStyleSheet(
        "#PickSiteFrm { background: black; border: 2px solid #395950; }"
        "QLabel { color: #d0d0d0; font-family: Arial; font-size: 12px; }"
        "QListWidget { background: #101010; color: white; border: 1px solid #395950;"
        "  font-family: Arial; font-size: 12px; }"
        "QListWidget::item:selected { background: #395950; color: white; }");

    OverallStatus = new TLabel("OverallStatus", "Choose the nearest location and click Continue:", this);
    OverallStatus->setGeometry(12, 10, 296, 18);
    ServerList = new TListBox("ServerList", this);
    ServerList->setGeometry(12, 34, 296, 134);
    btContinue = new TFramedButton(this);
    btContinue->setObjectName("btContinue");
    btContinue->SetText("Continue >");
    btContinue->SetTextColor(QColor(0, 0, 0));
    btContinue->SetFrameColor(QColor(0x39, 0x59, 0x50));
    btContinue->SetSelTextColor(Qt::white);
    btContinue->SetDisableColor(QColor(0x39, 0x59, 0x50));
    btContinue->SetSelFrameColor(Qt::white);
    btContinue->SetFrameMargin(0);
    btContinue->SetTextMargin(4);
    btContinue->SetAlign(TFramedButton::fbaCenter);
    QFont f("Arial");
    f.setPixelSize(11);
    f.setBold(true);
    btContinue->setFont(f);
    btContinue->SetFontColor(Qt::white);
    // x = 320 − 12 − 96 = 212 and y = 217 − 12 − 22 = 183, so the button sits 12 pixels inside the
    // bottom-right corner.
    btContinue->setGeometry(320 - 12 - 96, 217 - 12 - 22, 96, 22);
    // Off until ServerListClick sees a selection, so Continue cannot accept an empty choice.
    btContinue->setEnabled(false);

    connect(ServerList, &QListWidget::itemSelectionChanged, this, [this] { ServerListClick(); });
    connect(btContinue, &TFramedButton::OnClick, this, [this] { btContinueClick(); });
}

// Qt keeps a current row after the selection is cleared, so both tests are needed to switch the
// button off again.
void TPickSiteFrm::ServerListClick() { btContinue->setEnabled(ServerList->currentRow() >= 0 && !ServerList->selectedItems().isEmpty()); }

void TPickSiteFrm::btContinueClick() { accept(); }
