#pragma once
// TVisualControl: a panel that builds its own contents when it is given a
// parent, the way a window builds itself from its description, so that a
// class derived from it carries its contents with it. The form translator
// treats it like a window: as the root of a translation.
//
// Also the conversion from the colour numbers that window settings use
// (blue in the high byte, red in the low byte) to QColor.
#include <QColor>
#include <QFrame>
#include <QString>

// 33023 (hexadecimal 0080FF) is orange: red FF, green 80, blue 00.
QColor ColorFromTColor(unsigned value);

class TVisualControl : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
    Q_PROPERTY(QString Hint READ Hint WRITE SetHint)
    Q_PROPERTY(int PixelsPerInch READ PixelsPerInch WRITE SetPixelsPerInch)
    Q_PROPERTY(int TextHeight READ TextHeight WRITE SetTextHeight)
    Q_PROPERTY(bool OldCreateOrder READ OldCreateOrder WRITE SetOldCreateOrder)

public:
    // Made without a parent: the contents are built when a parent is set
    // (setParent, or insertion into a layout), once the derived class exists.
    TVisualControl();

    QString Caption() const { return caption_; }
    void SetCaption(const QString& value);
    QString Hint() const { return toolTip(); }
    void SetHint(const QString& value) { setToolTip(value); }
    int PixelsPerInch() const { return pixelsPerInch_; }
    void SetPixelsPerInch(int value) { pixelsPerInch_ = value; }
    int TextHeight() const { return textHeight_; }
    void SetTextHeight(int value) { textHeight_ = value; }
    bool OldCreateOrder() const { return oldCreateOrder_; }
    void SetOldCreateOrder(bool value) { oldCreateOrder_ = value; }

    bool Loaded() const { return loaded_; }

protected:
    // Builds the contents of the derived class (its child controls with
    // their names and settings). Runs once, when a parent is first set.
    virtual void LoadDescription() {}
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
    int pixelsPerInch_ = 96;
    int textHeight_ = 13;
    bool oldCreateOrder_ = false;
    bool loaded_ = false;
};
