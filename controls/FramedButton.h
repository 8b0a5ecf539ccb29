#pragma once
// TFramedButton: a flat push button, one line of text in a thin frame drawn
// straight onto the parent's surface, with its own colours for the normal,
// hovered, pressed, disabled and selected looks. Buttons of one parent with
// the same GroupIndex (> 0) behave as a radio group. After a release the
// button keeps its pressed look for one second and swallows clicks meanwhile,
// so an impatient double click starts nothing twice.
#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

class QPainter;

class TFramedButton : public QWidget {
    Q_OBJECT
public:
    enum TFramedButtonAlign { fbaLeft, fbaCenter, fbaRight };
    Q_ENUM(TFramedButtonAlign)

private:
    Q_PROPERTY(QColor TextColor READ TextColor WRITE SetTextColor)
    Q_PROPERTY(QColor FrameColor READ FrameColor WRITE SetFrameColor)
    Q_PROPERTY(QColor SelTextColor READ SelTextColor WRITE SetSelTextColor)
    Q_PROPERTY(QColor DisableColor READ DisableColor WRITE SetDisableColor)
    Q_PROPERTY(QColor SelFrameColor READ SelFrameColor WRITE SetSelFrameColor)
    Q_PROPERTY(int FrameMargin READ FrameMargin WRITE SetFrameMargin)
    Q_PROPERTY(int TextMargin READ TextMargin WRITE SetTextMargin)
    Q_PROPERTY(TFramedButtonAlign Align READ Align WRITE SetAlign)
    Q_PROPERTY(bool Framed READ Framed WRITE SetFramed)
    Q_PROPERTY(bool HilFramed READ HilFramed WRITE SetHilFramed)
    Q_PROPERTY(QColor NorGrpColor READ NorGrpColor WRITE SetNorGrpColor)
    Q_PROPERTY(QColor SelGrpColor READ SelGrpColor WRITE SetSelGrpColor)
    Q_PROPERTY(QColor GrpBkColor READ GrpBkColor WRITE SetGrpBkColor)
    Q_PROPERTY(int GroupIndex READ GroupIndex WRITE SetGroupIndex)
    Q_PROPERTY(bool Selected READ Selected WRITE SetSelected)
    Q_PROPERTY(bool AllowAllUp READ AllowAllUp WRITE SetAllowAllUp)
    Q_PROPERTY(QString Text READ Text WRITE SetText)
    Q_PROPERTY(QString Hint READ Hint WRITE SetHint)
    // The text colour of the normal look (a font's colour where fonts carry one).
    Q_PROPERTY(QColor FontColor READ FontColor WRITE SetFontColor)
    // Kept with the button's settings; it plays no part in the drawing.
    Q_PROPERTY(QColor Color READ Color WRITE SetColor)

public:
    explicit TFramedButton(QWidget* parent = nullptr);

    // Stored and repainted on change; no look reads it.
    QColor TextColor() const { return textColor_; }
    void SetTextColor(const QColor& value);
    QColor FrameColor() const { return frameColor_; }
    void SetFrameColor(const QColor& value);
    QColor SelTextColor() const { return selTextColor_; }
    void SetSelTextColor(const QColor& value);
    QColor DisableColor() const { return disableColor_; }
    void SetDisableColor(const QColor& value);
    QColor SelFrameColor() const { return selFrameColor_; }
    void SetSelFrameColor(const QColor& value);
    int FrameMargin() const { return frameMargin_; }
    void SetFrameMargin(int value);
    int TextMargin() const { return textMargin_; }
    void SetTextMargin(int value);
    TFramedButtonAlign Align() const { return align_; }
    void SetAlign(TFramedButtonAlign value);
    // Stored and repainted on change; no look reads it (HilFramed decides the frame).
    bool Framed() const { return framed_; }
    void SetFramed(bool value);
    bool HilFramed() const { return hilFramed_; }
    void SetHilFramed(bool value);
    QColor NorGrpColor() const { return norGrpColor_; }
    void SetNorGrpColor(const QColor& value) { norGrpColor_ = value; }
    QColor SelGrpColor() const { return selGrpColor_; }
    void SetSelGrpColor(const QColor& value) { selGrpColor_ = value; }
    QColor GrpBkColor() const { return grpBkColor_; }
    void SetGrpBkColor(const QColor& value) { grpBkColor_ = value; }
    int GroupIndex() const { return groupIndex_; }
    void SetGroupIndex(int value) { groupIndex_ = value; }
    bool Selected() const { return selected_; }
    // True deselects the other buttons of the same GroupIndex (even 0).
    void SetSelected(bool value);
    bool AllowAllUp() const { return allowAllUp_; }
    void SetAllowAllUp(bool value) { allowAllUp_ = value; }
    QString Text() const { return text_; }
    void SetText(const QString& value);
    QString Hint() const { return toolTip(); }
    void SetHint(const QString& value) { setToolTip(value); }
    QColor FontColor() const { return fontColor_; }
    void SetFontColor(const QColor& value);
    QColor Color() const { return color_; }
    void SetColor(const QColor& value) { color_ = value; }

    bool Pressed() const { return pressed_; }
    bool Hovered() const { return hovered_; }
    bool ReleaseTimerEnabled() const { return releaseTimer_.isActive(); }
    // The release timer's tick (one second after a release): ends the pressed
    // look. Public so that the owner or a test can end the second at once.
    void ReleaseTimerTick();

    // Raises the click unless a release happened less than a second ago.
    virtual void Click();

    // Draws the button onto `surface` (the parent's surface, which shows
    // through wherever the button draws no background).
    QImage RenderImage(const QColor& surface = Qt::transparent) const;

signals:
    void OnClick();
    void OnMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void OnMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Paint(QPainter& painter) const;
    void DeselectOthers();
    void RepaintNow();

    QColor textColor_ = Qt::black;
    QColor frameColor_ = Qt::black;
    QColor selTextColor_ = Qt::black;
    QColor disableColor_ = Qt::black;
    QColor selFrameColor_ = Qt::black;
    int frameMargin_ = 0;
    int textMargin_ = 0;
    TFramedButtonAlign align_ = fbaLeft;
    bool framed_ = true;
    bool hilFramed_ = true;
    QColor norGrpColor_ = Qt::black;
    QColor selGrpColor_ = QColor(0xFF, 0xFF, 0xFF);
    QColor grpBkColor_ = Qt::black;
    int groupIndex_ = 0;
    bool allowAllUp_ = false;
    QString text_;
    QColor fontColor_ = Qt::black;
    QColor color_ = Qt::lightGray;

    bool pressed_ = false;
    bool hovered_ = false;
    // The hovered state that the looks use. It follows hovered_ except while
    // pressed: the pressed look stays for its second even when the mouse
    // leaves, whatever else makes the button paint again meanwhile.
    bool lookHovered_ = false;
    bool enabled_ = true;
    bool selected_ = false;
    QTimer releaseTimer_;
};
