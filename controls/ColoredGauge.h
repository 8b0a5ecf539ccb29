#pragma once
// TColorGauge: a percentage shown as a row of narrow vertical bars on black,
// like a segmented level meter. Bars left of the position are lit, the others
// dim; the bars turn from green to yellow to red at two thresholds.
#include <QColor>
#include <QImage>
#include <QWidget>

class TColorGauge : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Position READ Position WRITE SetPosition)
    Q_PROPERTY(int Spacing READ Spacing WRITE SetSpacing)
    Q_PROPERTY(int YellowPerc READ YellowPerc WRITE SetYellowPerc)
    Q_PROPERTY(int RedPerc READ RedPerc WRITE SetRedPerc)
    Q_PROPERTY(QString Hint READ Hint WRITE SetHint)

public:
    explicit TColorGauge(QWidget* parent = nullptr);

    int Position() const { return position_; }
    // Repaints only when the value differs: the update window assigns the
    // same position many times a second.
    void SetPosition(int value);
    int Spacing() const { return spacing_; }
    void SetSpacing(int value);
    int YellowPerc() const { return yellowPerc_; }
    void SetYellowPerc(int value);
    int RedPerc() const { return redPerc_; }
    void SetRedPerc(int value);
    QString Hint() const { return toolTip(); }
    void SetHint(const QString& value) { setToolTip(value); }

    // The colour of a bar whose left edge lies at `percent` of the width.
    QColor BarColor(int percent) const;
    // Draws the gauge as it looks at the control's current size.
    QImage RenderImage() const;
    // Draws the gauge for any size (the painting works column by column).
    QImage RenderImage(int width, int height) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int position_ = 0;
    int spacing_ = 0;
    int yellowPerc_ = 0;
    int redPerc_ = 0;
};
