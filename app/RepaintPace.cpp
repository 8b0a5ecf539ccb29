/*
 * The filter on the window lets one UpdateRequest through per interval and swallows the ones that
 * follow. It arms a single-shot timer whose Release sends one request back to the window, and the
 * releasing_ flag lets that request through.
 */
#include "app/RepaintPace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>

TRepaintPace::TRepaintPace(QWidget* window, std::chrono::milliseconds interval)
    : QObject(window), window_(window), interval_(static_cast<int>(interval.count())) {
    release_.setSingleShot(true);
    release_.setTimerType(Qt::PreciseTimer);
    connect(&release_, &QTimer::timeout, this, &TRepaintPace::Release);
    window_->installEventFilter(this);
}

bool TRepaintPace::eventFilter(QObject* watched, QEvent* event) {
    // Without the releasing_ test, the request that Release sends would be held again, because
    // sinceLast_ has just restarted.
    if (watched != window_ || event->type() != QEvent::UpdateRequest || releasing_)
        return false;
    if (sinceLast_.isValid() && sinceLast_.elapsed() < interval_) {
        // Qt sends no further request until this one has been served: the
        // one handed over later repaints everything marked dirty meanwhile.
        held_ = true;
        if (!release_.isActive())
            release_.start(static_cast<int>(std::max<qint64>(0, interval_ - sinceLast_.elapsed())));
        return true;
    }
    sinceLast_.start();
    ++passed_;
    return false;
}

void TRepaintPace::Release() {
    if (!held_)
        return;
    held_ = false;
    // The clock restarts before sending, so the next interval counts from this repaint.
    sinceLast_.start();
    ++passed_;
    releasing_ = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_, &request);
    releasing_ = false;
}
