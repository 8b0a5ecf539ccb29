#pragma once
// The program's modal message boxes: a caption, a text, an icon, buttons.
#include <QMessageBox>

#include <string>

// Shows the box modally and returns the button pressed.
int ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption, QMessageBox::Icon icon,
                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
