#include "app/MessageBox.h"

int ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption, QMessageBox::Icon icon,
                   QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text), buttons, parent);
    box.setObjectName("MessageBox");
    // The text may hold names from the site or a translation: never markup.
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return box.exec();
}
