// A media host for the durability test: the real store and runner with a work that writes
// its results slowly, fed by request files and answering on channels that log to files.
//
//   media_job_host DIR run     serves DIR/requests until killed
//   media_job_host DIR drain   serves every request, waits until all jobs have ended, exits
//
// A request is DIR/requests/<ID>.json: {"kind": ..., "results": [[name, bytes], ...]}, with its
// input in DIR/uploads/<ID>.in. A request is sent once: DIR/sent/<ID> is made before it is
// submitted and DIR/accepted/<ID> once the host took it. A later start sends nothing again; it
// attaches to each request sent before, as a reconnecting phone does, and an accepted job the
// host no longer knows is written to DIR/lost. What reaches the phone goes to
// DIR/events/<ID>.log.
#include "media_job_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "media/host_media_job_runner.h"
#include "runtime/run_blocking.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace moravel;
using media::HostMediaJob;

const wire::UUID phone = *wire::UUID::parse("0E0E0E0E-1111-4222-8333-444444444444");

void appendLine(const fs::path& path, const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::app) << line << "\n";
}

// The phone's side: every message as a line; a result file is read whole and checked against
// its header before it counts as received.
class LoggingChannel final : public link::HostClientChannel {
public:
    explicit LoggingChannel(fs::path log) : log_(std::move(log)) {}
    const wire::UUID& clientID() const override { return phone; }
    bool isOpen() const override { return true; }
    void send(const wire::HostMessage& message) override { appendLine(log_, message.encode()); }
    asio::awaitable<void> sendFile(wire::UUID, wire::HostFileInfo file, fs::path contentsOf) override {
        const auto seen = wire::sha256HexOfFile(file.name, file.mime, contentsOf);
        appendLine(log_, "file " + file.name + (seen == file ? " intact" : " DAMAGED"));
        co_return;
    }

private:
    fs::path log_;
};

class SlowWork final : public media::HostMediaWork {
public:
    SlowWork(runtime::ComputePool& compute, std::map<wire::UUID, nlohmann::json> requests)
        : compute_(compute), requests_(std::move(requests)) {}

    void checkAvailable(const HostMediaJob&) override {}

    asio::awaitable<std::vector<std::string>> run(Run run) override {
        const auto results = requests_.at(run.job.requestId).at("results");
        auto write = [&run, &results] {
            std::vector<std::string> names;
            std::int64_t total = 0, done = 0;
            for (const auto& result : results) total += result[1].get<std::int64_t>();
            std::vector<char> chunk;
            for (const auto& result : results) {
                const std::string name = result[0];
                const std::int64_t bytes = result[1];
                std::ofstream out(run.store->outputURL(run.job.requestId, name),
                                  std::ios::binary | std::ios::trunc);
                for (std::int64_t offset = 0; offset < bytes; offset += media::durability::chunkBytes) {
                    run.cancelled->throwIfCancelled();
                    const std::int64_t size = std::min(media::durability::chunkBytes, bytes - offset);
                    chunk.resize(static_cast<std::size_t>(size));
                    for (std::int64_t i = 0; i < size; ++i)
                        chunk[static_cast<std::size_t>(i)] = static_cast<char>(
                            media::durability::resultByte(run.job.requestId, name, offset + i));
                    out.write(chunk.data(), size);
                    out.flush();
                    done += size;
                    HostMediaJob::Progress progress;
                    progress.fraction = static_cast<double>(done) / static_cast<double>(total);
                    run.progress(progress);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                names.push_back(name);
            }
            return names;
        };
        co_return co_await runtime::runBlocking(compute_, write);
    }

private:
    runtime::ComputePool& compute_;
    std::map<wire::UUID, nlohmann::json> requests_;
};

std::map<wire::UUID, nlohmann::json> readRequests(const fs::path& dir) {
    std::map<wire::UUID, nlohmann::json> requests;
    for (const auto& entry : fs::directory_iterator(dir / "requests")) {
        auto id = wire::UUID::parse(entry.path().stem().string());
        if (!id || entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        requests[*id] = nlohmann::json::parse(in);
    }
    return requests;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: media_job_host DIR run|drain\n";
        return 2;
    }
    const fs::path dir = argv[1];
    const bool drain = std::string(argv[2]) == "drain";
    for (const char* folder : {"events", "incoming", "sent", "accepted"}) fs::create_directories(dir / folder);

    runtime::IoPool io{2};
    runtime::ComputePool compute{2};
    app::HostActivity activity;
    app::HostWorkAdmission admission;
    auto requests = readRequests(dir);
    auto store = std::make_shared<media::HostMediaJobStore>(dir / "jobs");
    auto work = std::make_shared<SlowWork>(compute, requests);
    auto runner = media::HostMediaJobRunner::make(store, work, activity, admission,
                                                  {io.executor(), &compute, &runtime::SystemClock::shared()});
    asio::co_spawn(io.executor(), runner->restore(std::chrono::system_clock::now()), asio::use_future).get();

    for (const auto& [id, request] : requests) {
        const std::string name = id.uuidString();
        const fs::path log = dir / "events" / (name + ".log");
        if (fs::exists(dir / "sent" / name)) {
            auto channel = std::make_shared<LoggingChannel>(log);
            const bool found = asio::co_spawn(io.executor(),
                                              runner->attach(id, phone, media::makeHostMediaEventSink(channel, id)),
                                              asio::use_future)
                                   .get();
            if (!found && fs::exists(dir / "accepted" / name)) appendLine(dir / "lost", name);
            continue;
        }
        std::ofstream(dir / "sent" / name).close();
        // A fresh copy of the upload, as the phone link would hand over.
        const fs::path incoming = dir / "incoming" / wire::UUID::random().uuidString();
        fs::copy_file(dir / "uploads" / (id.uuidString() + ".in"), incoming);
        const auto info = wire::sha256HexOfFile("input.png", "image/png", incoming);
        HostMediaJob job;
        job.requestId = id;
        job.clientId = phone;
        job.kind = *wire::parseHostJobKind(request.at("kind").get<std::string>());
        job.createdAt = assistant::Date::from(std::chrono::system_clock::now());
        job.inputs = {info};
        auto channel = std::make_shared<LoggingChannel>(log);
        try {
            asio::co_spawn(
                io.executor(),
                runner->submit(job, {{info, incoming}}, media::makeHostMediaEventSink(channel, id)),
                asio::use_future)
                .get();
            std::ofstream(dir / "accepted" / name).close();
        } catch (const std::exception& error) {
            appendLine(log, std::string("refused ") + error.what());
        }
        fs::remove(incoming);
    }

    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!drain) continue;
        bool allEnded = true;
        for (const auto& [id, request] : requests) {
            auto job = asio::co_spawn(io.executor(), runner->job(id), asio::use_future).get();
            if (job && !job->isFinished()) allEnded = false;
        }
        if (allEnded) break;
    }
    // Let the last events reach their logs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::cout << "drained" << std::endl;
    std::_Exit(0);
}
