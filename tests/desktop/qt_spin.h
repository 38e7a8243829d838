#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <functional>

namespace moravel::desktop {

// Runs Qt's loop until `done` or `limitMs` have passed; returns `done()`.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace moravel::desktop
