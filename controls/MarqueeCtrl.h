#pragma once
// TMarquee: one line of text moved sideways a step on every tick that its
// owner drives. A caption wider than the control runs as an endless ticker
// (copies `Gap` pixels apart); one that fits slides in from the right and
// rests at `LeftMargin`. A new caption that is not similar to the old one
// first lets the old one drift out vertically (the fade).
//
// The picture is built in an 8-bit off-screen image with a three-colour
// palette (background, text, their mix) so that the optional dot grid can
// work on palette entries.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>

class TMarquee : public QWidget {
    Q_OBJECT
public:
    enum TFadeDirection { fdUp, fdDown };
    Q_ENUM(TFadeDirection)

private:
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
    Q_PROPERTY(int Gap READ Gap WRITE SetGap)
    Q_PROPERTY(int Step READ Step WRITE SetStep)
    Q_PROPERTY(bool ShowGrill READ ShowGrill WRITE SetShowGrill)
    Q_PROPERTY(QColor BackColor READ BackColor WRITE SetBackColor)
    Q_PROPERTY(QColor ForeColor READ ForeColor WRITE SetForeColor)
    Q_PROPERTY(bool ClickStop READ ClickStop WRITE SetClickStop)
    Q_PROPERTY(int LeftMargin READ LeftMargin WRITE SetLeftMargin)
    Q_PROPERTY(TFadeDirection Direction READ Direction WRITE SetDirection)
    Q_PROPERTY(bool Digitalize READ Digitalize WRITE SetDigitalize)
    Q_PROPERTY(bool IsCaption READ IsCaption WRITE SetIsCaption)
    Q_PROPERTY(QString Hint READ Hint WRITE SetHint)

public:
    // Palette entries of the off-screen image.
    static constexpr int kBackIndex = 0;
    static constexpr int kForeIndex = 1;
    static constexpr int kMixIndex = 2;

    explicit TMarquee(QWidget* parent = nullptr);

    QString Caption() const { return caption_; }
    void SetCaption(const QString& text);
    int Gap() const { return gap_; }
    void SetGap(int value) { gap_ = value; }
    int Step() const { return step_; }
    void SetStep(int value) { step_ = value; }
    bool ShowGrill() const { return showGrill_; }
    void SetShowGrill(bool value) { showGrill_ = value; }
    QColor BackColor() const { return backColor_; }
    void SetBackColor(const QColor& value);
    QColor ForeColor() const { return foreColor_; }
    void SetForeColor(const QColor& value);
    // Stored with the window's settings; a press toggles stopped whatever it says.
    bool ClickStop() const { return clickStop_; }
    void SetClickStop(bool value) { clickStop_ = value; }
    int LeftMargin() const { return leftMargin_; }
    void SetLeftMargin(int value) { leftMargin_ = value; }
    TFadeDirection Direction() const { return direction_; }
    void SetDirection(TFadeDirection value) { direction_ = value; }
    bool Digitalize() const { return digitalize_; }
    void SetDigitalize(bool value) { digitalize_ = value; }
    // Makes the control transparent to the mouse: input goes to what lies beneath.
    bool IsCaption() const { return isCaption_; }
    void SetIsCaption(bool value);
    QString Hint() const { return toolTip(); }
    void SetHint(const QString& value) { setToolTip(value); }

    // One step of the animation; the owner calls it from its timer.
    void Tick();
    // To be called once the owner has finished setting the properties:
    // the first caption then enters from the right edge.
    void Loaded();

    // Whether two captions are alike enough to replace one by the other in
    // place (tolerance 10 % on the lengths, more than 60 % of the old words found).
    static bool Similar(const QString& current, const QString& next);

    // State, for the owner and for tests.
    int Offset() const { return offset_; }
    bool Stopped() const { return stopped_; }
    bool Fading() const { return fading_; }
    int FadeY() const { return fadeY_; }
    QString PendingCaption() const { return pending_; }
    int CaptionWidth() const { return captionWidth_; }
    int CaptionHeight() const { return captionHeight_; }

    // Paints into the off-screen image (Format_Indexed8, three palette
    // entries) and returns it; what the control shows is a copy of it.
    QImage RenderImage();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

signals:
    void clicked();

private:
    void SetText(const QString& text);
    void MeasureCaption();
    void BuildPalette();
    void ResizeImage();
    bool Running() const { return width() - leftMargin_ < captionWidth_; }
    void RepaintNow();
    void DrawCaption(int x, int y);

    QString caption_;
    int gap_ = 50;
    int step_ = 2;
    bool showGrill_ = true;
    QColor backColor_ = QColor(0xFF, 0xFF, 0xFF);
    QColor foreColor_ = QColor(0, 0, 0);
    bool clickStop_ = false;
    int leftMargin_ = 0;
    TFadeDirection direction_ = fdUp;
    bool digitalize_ = false;
    bool isCaption_ = false;

    QImage image_;  // the off-screen image, 8 bits per pixel
    QList<QRgb> palette_;
    QFont imageFont_;  // the off-screen image's font
    QImage textMask_;  // the caption drawn once, 0xFF where its pixels are
    QString pending_;
    int captionWidth_ = 0;
    int captionHeight_ = 0;
    int offset_ = 0;
    bool stopped_ = false;
    bool fading_ = false;
    int fadeY_ = 0;
    int lastX_ = 0;
    int lastY_ = 0;
};
