/*
 * Keeps one running program per folder, using a file lock to decide who is first and a local
 * socket to reach that one. claim() either takes the lock and starts listening, or finds it held
 * and asks the holder to show itself. The exchange is one line each way. If the folder or lock
 * cannot be used, the program runs as first without a socket. The listening side needs a running
 * Qt event loop to answer.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/host_log.h"
#include "platform/paths.h"

namespace moravel::desktop {
namespace {

namespace fs = std::filesystem;

// The newline ends the message for canReadLine(). readLine() keeps it, so the comparisons include
// it.
constexpr char kShow[] = "show\n";
constexpr char kShown[] = "shown\n";

QString socketPath(const fs::path& folder) {
    return QString::fromStdString((folder / "instance.socket").string());
}

}  // namespace

SingleInstance::SingleInstance(fs::path folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    // The socket goes before the lock. In the other order, a new program could take the lock and
    // create its socket, only for this close to remove it.
    if (server_) server_->close();
    if (lock_ >= 0) ::close(lock_);
}

fs::path SingleInstance::defaultFolder() {
    return platform::runtimeDirectory() / ("moravel-host-" + std::to_string(::getuid()));
}

SingleInstance::Claim SingleInstance::claim(std::function<void()> show) {
    try {
        platform::makePrivateDirectory(folder_);
    } catch (const std::exception& error) {
        // Without a private folder there is no safe place for the socket: run unguarded.
        app::hostLog(std::string("single-instance folder unusable: ") + error.what());
        return Claim::first;
    }
    const fs::path lockFile = folder_ / "instance.lock";
    // Close-on-exec keeps programs started from here from inheriting the descriptor, which would
    // hold the lock after this process ends.
    lock_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) {
        app::hostLog("single-instance lock unusable: " + std::string(std::strerror(errno)));
        return Claim::first;
    }
    // The lock goes with the process, also when it is killed: no stale lock survives a crash.
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(lock_);
        // Tells the destructor that nothing is left to close.
        lock_ = -1;
        if (error != EWOULDBLOCK) {
            app::hostLog("single-instance lock unusable: " + std::string(std::strerror(error)));
            return Claim::first;
        }
        return askRunningOne();
    }
    show_ = std::move(show);
    listen();
    return Claim::first;
}

void SingleInstance::listen() {
    const QString path = socketPath(folder_);
    // A socket file left by a process that died; the lock says nobody listens on it.
    QLocalServer::removeServer(path);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        app::hostLog("single-instance socket failed: " + server_->errorString().toStdString());
        return;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                // A request may arrive in pieces, so wait for the full line, but drop a peer that
                // sends over 64 bytes without one.
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > 64) peer->abort();
                    return;
                }
                if (peer->readLine(64) == kShow) {
                    // Runs before the reply, so "shown" is sent only once the callback has
                    // returned.
                    if (show_) show_();
                    peer->write(kShown);
                }
                peer->disconnectFromServer();
            });
        }
    });
}

SingleInstance::Claim SingleInstance::askRunningOne() const {
    // The running one may still be starting and not yet listening: try for a few seconds.
    QElapsedTimer waited;
    waited.start();
    do {
        QLocalSocket socket;
        socket.connectToServer(socketPath(folder_));
        if (socket.waitForConnected(1000)) {
            socket.write(kShow);
            socket.waitForBytesWritten(1000);
            // Each wait lasts up to five seconds and ends early on data or a closed connection.
            while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
            }
            if (socket.readLine(64) == kShown) return Claim::handedOver;
            // Only failed connections are retried. Once connected, a missing or different answer
            // is final.
            return Claim::unreachable;
        }
        QThread::msleep(100);
    } while (waited.elapsed() < 5000);
    return Claim::unreachable;
}

}  // namespace moravel::desktop
