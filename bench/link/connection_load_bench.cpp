// Load on the phone link: 50 phone connections on loopback, each sending 1,000 small
// requests ("text.count") one after another, all connections at once. Reports, per request,
// the time from the phone's send to the moment the request reached its service (the host's
// handling: TLS, WebSocket, decoding, dispatch into a task) and the phone's round trip, as
// p50 and p99 in microseconds, and the process's resident memory before and after. HOME and
// the XDG folders point into a temporary folder for the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/paired_phone.h"
#include "cli/phone_client.h"
#include "link/host_server.h"
#include "platform/paths.h"
#include "platform/process_memory.h"
#include "platform/secret_store.h"
#include "runtime/thread_pools.h"

namespace {

using namespace moravel;
using Clock = std::chrono::steady_clock;

// A run in which no phone fails gives 50 × 1,000 = 50,000 samples of each kind, since the
// benchmark is registered for a single iteration.
constexpr int phoneConnections = 50;
constexpr int messagesPerConnection = 1000;

// Phones and host share this process, so a reading taken on a phone's thread can be subtracted
// from one taken in the service.
std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Answers every count at once. The phone writes its send time into the model id, so the
// service sees how long the host took to bring the request to it.
class TimingText final : public link::HostTextHandling {
public:
    boost::asio::awaitable<void> startGenerate(wire::HostTextGenerate,
                                               std::shared_ptr<link::HostClientChannel>) override {
        co_return;
    }
    boost::asio::awaitable<void> startCount(wire::HostTextCount request,
                                            std::shared_ptr<link::HostClientChannel> channel) override {
        // std::stoll throws on anything but a number, so a caller has to put a decimal nanosecond
        // reading in the model id, as the phone loop below does.
        const std::int64_t sent = std::stoll(request.modelId);
        {
            // Counts from different connections can arrive together. The scope ends before the
            // reply, so the lock is not held while sending.
            std::lock_guard lock(mutex);
            handling.push_back(nowNanoseconds() - sent);
        }
        // Each phone blocks until it receives a message, so every count needs this reply; the 1 is
        // a fixed figure that the phones don't look at.
        channel->send(wire::HostTextCounted{request.requestId, 1});
        co_return;
    }
    boost::asio::awaitable<bool> cancelRequest(link::UUID, link::UUID) override { co_return false; }
    boost::asio::awaitable<void> cancelClientTasks(link::UUID) override { co_return; }
    boost::asio::awaitable<void> dropSession(link::UUID, link::UUID) override { co_return; }

    std::mutex mutex;
    std::vector<std::int64_t> handling;
};

// Takes a copy, so sorting leaves the caller's order alone. The index is rounded down: with 50,000
// samples, 0.99 × 49,999 = 49,499.01 picks element 49,499. Dividing by 1,000 turns nanoseconds
// into microseconds, and no samples give 0.
double percentile(std::vector<std::int64_t> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return static_cast<double>(samples[index]) / 1000.0;
}

// A result of 0 means the memory could not be read.
double residentMiB() {
    const auto memory = platform::currentProcessMemory();
    return memory ? static_cast<double>(memory->residentBytes) / (1024.0 * 1024.0) : 0;
}

void BM_PhoneConnectionLoad(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / ("moravel-load-" + std::to_string(::getpid()));
    runtime::IoPool io(4);
    app::PairedPhoneStore store(platform::makeFileSecretStore(root / "keys" / "phones.json"));
    auto text = std::make_shared<TimingText>();
    link::HostServices services;
    services.hostID = link::UUID::random();
    services.hostName = "Load Mac";
    services.text = text;

    // The server's callback holds references to these three, so they are declared before the
    // server and outlive it.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    link::HostServer::State latest;
    // Binding to port 0 lets the system pick a free port. The probe closes when the lambda
    // returns, which frees the number for the host to bind.
    const std::uint16_t port = [] {
        boost::asio::io_context probeIO;
        boost::asio::ip::tcp::acceptor probe(probeIO, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return probe.local_endpoint().port();
    }();
    auto server = link::HostServer::make(
        services,
        [&](link::HostServer::State published) {
            std::lock_guard lock(stateMutex);
            latest = std::move(published);
            stateChanged.notify_all();
        },
        link::HostServer::Environment{.executor = io.executor(),
                                      .phones = &store,
                                      .portSetting = [port] { return static_cast<long long>(port); },
                                      .address = "127.0.0.1",
                                      .advertise = false,
                                      // All the phones share one loopback address here.
                                      .handshakeLimits = {.perAddress = 64, .total = 64}});
    server->start();
    std::string code;
    {
        std::unique_lock lock(stateMutex);
        // The predicate is tested before sleeping, so a state published before this point is not
        // missed.
        stateChanged.wait_for(lock, std::chrono::seconds(10),
                              [&] { return latest.listening && !latest.code.empty(); });
        code = latest.code;
    }
    // One pairing serves all the phones: every thread below connects with these same credentials.
    const auto phone = cli::pairWithHost("127.0.0.1", port, code, services.hostID);
    {
        std::unique_lock lock(stateMutex);
        // Waits until the host shows a code other than the one just used and is listening, so the
        // load doesn't begin while the pairing is still settling.
        stateChanged.wait_for(lock, std::chrono::seconds(10),
                              [&] { return latest.code != code && latest.listening; });
    }

    // Read after pairing and before any load connection opens, so setup is not counted as growth.
    const double memoryBefore = residentMiB();
    std::vector<std::int64_t> roundTrips;
    std::mutex roundTripMutex;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> phones;
        for (int p = 0; p < phoneConnections; ++p) {
            phones.emplace_back([&] {
                try {
                    auto connection = cli::openGreeted("127.0.0.1", port, phone, std::chrono::seconds(30));
                    std::vector<std::int64_t> mine;
                    // Reserved up front so that growing the vector doesn't disturb the timings.
                    mine.reserve(messagesPerConnection);
                    for (int m = 0; m < messagesPerConnection; ++m) {
                        // One reading serves both measures, so each includes encoding the request.
                        // Sent at 5,000,000 ns and recorded by the service at 5,120,000 ns, a
                        // request counts as 120 µs of handling.
                        const std::int64_t sent = nowNanoseconds();
                        wire::HostTextCount request{link::UUID::random(), std::to_string(sent), {}};
                        connection->sendText(wire::HostMessage(request).encode());
                        // Waiting here keeps one request in flight per connection, so at most 50
                        // are outstanding at once.
                        connection->receiveText();
                        mine.push_back(nowNanoseconds() - sent);
                    }
                    // Merged once per phone after its last request, so waiting for this lock never
                    // enters a round trip.
                    std::lock_guard lock(roundTripMutex);
                    roundTrips.insert(roundTrips.end(), mine.begin(), mine.end());
                } catch (const std::exception& error) {
                    // An exception leaving a thread would end the process. A failed phone's round
                    // trips are dropped, though the requests it got through stay in the handling
                    // samples.
                    ++failures;
                    std::fprintf(stderr, "phone failed: %s\n", error.what());
                }
            });
        }
        // After the joins no thread touches roundTrips, so it is read below without its lock.
        for (auto& thread : phones) thread.join();
    }
    const double memoryAfter = residentMiB();

    std::vector<std::int64_t> handling;
    {
        std::lock_guard lock(text->mutex);
        handling = text->handling;
    }
    state.counters["handling_p50_us"] = percentile(handling, 0.50);
    state.counters["handling_p99_us"] = percentile(handling, 0.99);
    state.counters["round_trip_p50_us"] = percentile(roundTrips, 0.50);
    state.counters["round_trip_p99_us"] = percentile(roundTrips, 0.99);
    state.counters["rss_before_MiB"] = memoryBefore;
    state.counters["rss_after_MiB"] = memoryAfter;
    state.counters["messages"] = static_cast<double>(handling.size());
    state.counters["failed_phones"] = failures.load();

    // The server runs on the pool's executor, so it goes first, then the pool stops, and only then
    // are the key files removed.
    server.reset();
    io.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
// The work happens on other threads, so wall time is reported rather than the main thread's CPU
// time.
BENCHMARK(BM_PhoneConnectionLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Points HOME and the XDG folders into a fresh folder, so the run touches nothing of the user's.
std::filesystem::path privateHome() {
    const auto home =
        std::filesystem::temp_directory_path() / ("moravel-load-home-" + std::to_string(::getpid()));
    // Only the runtime folder is created here; the other paths are just named in the environment.
    std::filesystem::create_directories(home / "runtime");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    return home;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: the variables must be set before any code reads them and before other
    // threads exist, as setenv is not safe beside concurrent reads.
    const auto home = privateHome();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
