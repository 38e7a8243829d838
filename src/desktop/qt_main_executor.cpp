#include "desktop/qt_main_executor.h"

#include <QMetaObject>
#include <QThread>

namespace moravel::desktop {

QtMainExecutor::QtMainExecutor() : receiver_(std::make_unique<QObject>()) {}

QtMainExecutor::~QtMainExecutor() {
    // The timer services' threads end before the receiver that their completions go to.
    shutdown();
    destroy();
}

bool QtMainExecutor::isMainThread() const {
    return QThread::currentThread() == receiver_->thread();
}

void QtMainExecutor::queue(std::function<void()> work) const {
    QMetaObject::invokeMethod(receiver_.get(), std::move(work), Qt::QueuedConnection);
}

}  // namespace moravel::desktop
