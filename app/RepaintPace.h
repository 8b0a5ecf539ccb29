#pragma once
// Holds a top-level window's repaints to one per interval.
//
// Widgets take new values at once and only mark themselves dirty; Qt then
// asks the window to repaint with an update request, and each request
// repaints and flushes the window to the screen. A window that holds a
// texture-based child (the embedded browser) composes its whole surface on
// every flush, so a flush costs in proportion to the screen's area. Left to
// itself, every engine notification that changes a label would pay that
// price from inside its own event processing, while the engine's worker
// waits. This filter lets one request through, holds the ones that follow
// within the interval and hands a single one to the window when the interval
// is over: whatever was marked dirty meanwhile is painted then, with the
// values it has at that moment, so no change is lost and the screen is at
// most one interval behind.
//
// Exposures (a window uncovered or shown) do not go through update requests
// and are painted at once.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

class QWidget;

class TRepaintPace : public QObject {
    Q_OBJECT
public:
    // Installs itself on `window` (a top-level widget), whose child it becomes.
    TRepaintPace(QWidget* window, std::chrono::milliseconds interval);

    // Whether a repaint is waiting for its turn.
    bool Held() const { return held_; }
    // Repaints that reached the window.
    int Passed() const { return passed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Release();

    QWidget* window_;
    int interval_;
    QElapsedTimer sinceLast_;
    QTimer release_;
    bool held_ = false;
    bool releasing_ = false;
    int passed_ = 0;
};
