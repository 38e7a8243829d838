#pragma once

#include <QLocalServer>
#include <filesystem>
#include <functional>
#include <memory>

namespace moravel::desktop {

// One desktop host per user. The first start holds a lock in the user's runtime folder and
// listens on a local socket beside it; a later start finds the lock taken, asks the running
// one over that socket to bring its window forward, and ends.
class SingleInstance {
public:
    enum class Claim {
        first,        // this process holds the lock; `show` runs on each later start
        handedOver,   // another instance holds it and has brought its window forward
        unreachable,  // another instance holds it but did not answer
    };

    // `folder` holds the lock and the socket; made private (0700) when missing.
    explicit SingleInstance(std::filesystem::path folder = defaultFolder());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Needs a Qt application; `show` runs on Qt's loop.
    Claim claim(std::function<void()> show);

    // "moravel-host-<uid>" in $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp).
    static std::filesystem::path defaultFolder();

private:
    Claim askRunningOne() const;
    void listen();

    std::filesystem::path folder_;
    int lock_ = -1;
    std::function<void()> show_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace moravel::desktop
