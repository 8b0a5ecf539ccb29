#pragma once
// The plain window parts of the installer's windows (labels, edits, panels,
// page controls, list boxes) with the property names that translation files
// use: Caption, Text, Hint, Items.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QStringList>
#include <QWidget>

class TLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
    Q_PROPERTY(QString Hint READ Hint WRITE SetHint)
public:
    TLabel(const QString& name, const QString& caption, QWidget* parent);
    QString Caption() const { return text(); }
    void SetCaption(const QString& caption) { setText(caption); }
    QString Hint() const { return hint_; }
    // The hint shows as a tool tip only while ShowHint is on.
    void SetHint(const QString& hint);
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool on);

private:
    void Apply();
    QString hint_;
    bool showHint_ = false;
};

class TEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(QString Text READ Text WRITE SetText)
    Q_PROPERTY(QString Hint READ toolTip WRITE setToolTip)
public:
    TEdit(const QString& name, QWidget* parent);
    QString Text() const { return text(); }
    void SetText(const QString& t) { setText(t); }
};

// A panel: a plain area with its own background.
class TPanel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
public:
    TPanel(const QString& name, QWidget* parent);
    QString Caption() const { return caption_; }
    void SetCaption(const QString& c) { caption_ = c; }

private:
    QString caption_;
};

// A page control whose pages are found by name.
class TNotebook : public QStackedWidget {
    Q_OBJECT
public:
    TNotebook(const QString& name, QWidget* parent);
    // A new, empty page called `pageName`.
    QWidget* AddPage(const QString& pageName);
    void ShowPage(const QString& pageName);
    QString ActivePage() const;
};

class TListBox : public QListWidget {
    Q_OBJECT
    Q_PROPERTY(QStringList Items READ Items WRITE SetItems)
public:
    TListBox(const QString& name, QWidget* parent);
    QStringList Items() const;
    void SetItems(const QStringList& items);
    int ItemIndex() const { return currentRow(); }
};
