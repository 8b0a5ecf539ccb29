/*
 * Thin Qt widgets that each take an object name, so windows can find their parts by name, and
 * expose Caption, Hint and Items accessors; a label keeps its hint apart and shows it only while
 * its show-hint switch is on.
 */
#include "app/Widgets.h"

TLabel::TLabel(const QString& name, const QString& caption, QWidget* parent) : QLabel(parent) {
    setObjectName(name);
    // Captions come from translation files, the update site and the
    // network: a file name such as "a<b>x</b>.cab" is drawn as it is.
    setTextFormat(Qt::PlainText);
    setText(caption);
}

void TLabel::SetHint(const QString& hint) {
    hint_ = hint;
    Apply();
}

void TLabel::SetShowHint(bool on) {
    showHint_ = on;
    Apply();
}

// Both setters end here, so the tool tip follows the latest hint and switch in either order;
// switching off clears the tool tip but keeps hint_.
void TLabel::Apply() { setToolTip(showHint_ ? hint_ : QString()); }

TEdit::TEdit(const QString& name, QWidget* parent) : QLineEdit(parent) { setObjectName(name); }

TPanel::TPanel(const QString& name, QWidget* parent) : QWidget(parent) {
    setObjectName(name);
    setAttribute(Qt::WA_StyledBackground, true);
}

TNotebook::TNotebook(const QString& name, QWidget* parent) : QStackedWidget(parent) { setObjectName(name); }

QWidget* TNotebook::AddPage(const QString& pageName) {
    auto* page = new QWidget(this);
    page->setObjectName(pageName);
    addWidget(page);
    return page;
}

// The first page with that name is shown; an unknown name leaves the current page as it is.
void TNotebook::ShowPage(const QString& pageName) {
    for (int i = 0; i < count(); ++i)
        if (widget(i)->objectName() == pageName) {
            setCurrentIndex(i);
            return;
        }
}

QString TNotebook::ActivePage() const { return currentWidget() ? currentWidget()->objectName() : QString(); }

TListBox::TListBox(const QString& name, QWidget* parent) : QListWidget(parent) { setObjectName(name); }

QStringList TListBox::Items() const {
    QStringList items;
    for (int i = 0; i < count(); ++i)
        items << item(i)->text();
    return items;
}

void TListBox::SetItems(const QStringList& items) {
    clear();
    addItems(items);
}
