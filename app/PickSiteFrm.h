#pragma once
// The site dialog: the player picks the nearest update site from the list
// that the directory server gave. Built hidden at start-up and reused by
// every discovery.
#include <QDialog>

class TFramedButton;
class TLabel;
class TListBox;

class TPickSiteFrm : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ windowTitle WRITE setWindowTitle)
public:
    explicit TPickSiteFrm(QWidget* parent = nullptr);

    // Enables "Continue >" exactly when a line is selected.
    void ServerListClick();
    // Closes the dialog with the result OK.
    void btContinueClick();

    TLabel* OverallStatus = nullptr;
    TListBox* ServerList = nullptr;
    TFramedButton* btContinue = nullptr;
};
