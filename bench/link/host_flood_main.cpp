// moravel-host-flood: attacks a running moravel-host on loopback from 127.0.0.2 while a paired
// phone on 127.0.0.1 keeps saying hello, and prints the hello latency and the host's memory.
//   moravel-host-flood --port P --state DIR --host-id UUID --pid PID --mode MODE --count N
// MODE: strangers (handshakes with made-up identities), wrong-code (pairing guesses),
// idle (TCP connections that never speak).
//   moravel-host-flood --port P --host-id UUID --mode stalled-pairing --count N --codes FILE
// Strangers at 127.0.0.2-6 stall "pair" handshakes while N phones on 127.0.0.1 pair with the
// codes the host prints to FILE; prints how long each pairing took, against pairings without
// strangers measured first.
//   moravel-host-flood --port P --state DIR --other DIR --pid PID --mode queue --count N
//                      --model ID --bytes B
// One phone sends N chat requests of B bytes of prompt each without waiting for answers, then
// reads them all; another phone's hello and short chat times during the flood are set against
// the same without it, and the host's memory is sampled throughout.
//   moravel-host-flood --port P --state DIR --pid PID --mode deep --count N
// Eight connections of one phone send N messages each of nothing but brackets, all at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/phone_client.h"
#include "link/loopback_attack.h"
#include "link/psk.h"
#include "platform/process_memory.h"
#include "wire/host_message.h"

namespace {

using namespace moravel;
using Clock = std::chrono::steady_clock;
using link::testing::connectFrom;
using link::testing::strangerHandshake;

double mebibytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::uint64_t residentOf(int pid) {
    const auto memory = platform::readProcessMemory("/proc/" + std::to_string(pid) + "/status");
    return memory ? memory->residentBytes : 0;
}

// The host's resident memory when made and its highest since, sampled every `every` until
// stopped.
class PeakMemory {
public:
    PeakMemory(int pid, std::chrono::milliseconds every)
        : start_(residentOf(pid)), peak_(start_), sampler_([this, pid, every] {
              while (!done_) {
                  peak_ = std::max<std::uint64_t>(peak_, residentOf(pid));
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~PeakMemory() { stop(); }
    void stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    std::uint64_t start() const { return start_; }
    std::uint64_t peak() const { return peak_; }

private:
    const std::uint64_t start_;
    std::atomic<std::uint64_t> peak_;
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

// The newest code in the host's state lines ("pairing code NNNNNN") other than `used`,
// waiting up to 10 s for it.
std::optional<std::string> nextCode(const std::string& file, const std::string& used) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::ifstream lines(file);
        std::string line, newest;
        while (std::getline(lines, line))
            if (line.rfind("pairing code ", 0) == 0) newest = line.substr(13);
        if (newest.size() == 6 && newest != used) return newest;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Pairs `count` phones one after another, each with the next code, retrying a refused pairing
// until it succeeds or 30 s pass; the milliseconds each took, from its first try.
std::vector<double> pairPhones(std::uint16_t port, const wire::UUID& hostID, const std::string& codes,
                               int count, std::chrono::milliseconds spacing, int& tries, std::string& used) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
        const auto code = nextCode(codes, used);
        if (!code) break;
        used = *code;
        const auto begin = Clock::now();
        for (;;) {
            ++tries;
            try {
                cli::pairWithHost("127.0.0.1", port, *code, hostID);
                took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                break;
            } catch (const std::exception&) {
                if (Clock::now() - begin > std::chrono::seconds(30)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        std::this_thread::sleep_for(spacing);
    }
    return took;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int stalledPairingRound(std::uint16_t port, const wire::UUID& hostID, const std::string& codes, int count) {
    constexpr int strangers = 5;
    constexpr auto goal = 5000.0;  // ms
    const auto spacing = std::chrono::milliseconds(500);
    std::string used;
    int quietTries = 0;
    const auto quiet = pairPhones(port, hostID, codes, 5, std::chrono::milliseconds(0), quietTries, used);

    // Wrong keys: the code the host shows is a secret the strangers do not have.
    const std::string wrongKey = link::pairingKey(used == "000000" ? "000001" : "000000", hostID);
    std::atomic<bool> stop{false};
    std::atomic<int> stalls{0};
    std::vector<std::thread> stallers;
    // Each stranger begins another stalling handshake every 100 ms, up to six open at once, and
    // holds every one until the host closes it: whatever the code, it soon has attempts under it.
    for (int i = 0; i < strangers; ++i)
        stallers.emplace_back([&, source = "127.0.0." + std::to_string(2 + i)] {
            std::deque<std::unique_ptr<link::testing::StalledPairing>> open;
            while (!stop) {
                std::erase_if(open, [](const auto& stalled) { return stalled->closedWithin({}); });
                if (open.size() < 6) {
                    open.push_back(
                        std::make_unique<link::testing::StalledPairing>(port, wrongKey, source.c_str()));
                    ++stalls;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the strangers hold their handshakes
    int tries = 0;
    const auto start = Clock::now();
    const auto took = pairPhones(port, hostID, codes, count, spacing, tries, used);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& staller : stallers) staller.join();

    const auto withinGoal = std::count_if(took.begin(), took.end(), [&](double ms) { return ms <= goal; });
    const double slowest = took.empty() ? 0.0 : *std::max_element(took.begin(), took.end());
    const double quietMedian = median(quiet);
    std::printf(
        "stalled-pairing %d strangers, %d stalling handshakes begun in %5.1f s | pairings %zu of %d, "
        "within 5 s %ld, tries %d | pairing p50 %6.1f ms max %6.1f ms | without strangers p50 %6.1f ms | "
        "ratio p50 %.2f\n",
        strangers, stalls.load(), seconds, took.size(), count, static_cast<long>(withinGoal), tries,
        median(took), slowest, quietMedian, quietMedian > 0 ? median(took) / quietMedian : 0.0);
    return withinGoal == count ? 0 : 1;
}

wire::HostTextGenerate chatRequest(const std::string& model, std::string prompt, std::int64_t maxTokens) {
    wire::HostTextGenerate request;
    request.requestId = wire::UUID::random();
    request.sessionId = wire::UUID::random();
    request.modelId = model;
    assistant::ModelMessage message;
    message.id = wire::UUID::random();
    message.role = assistant::MessageRole::user;
    message.content = std::move(prompt);
    message.createdAt = assistant::Date::from(std::chrono::system_clock::now());
    request.request.messages.push_back(std::move(message));
    request.request.settings = assistant::GenerationSettings::standard();
    request.request.settings.contextSize = 2048;
    request.request.settings.maximumOutputTokens = maxTokens;
    request.request.settings.temperature = 0;
    return request;
}

// The last answer of a request: "text.done" or "error"; anything else is skipped.
std::optional<wire::HostMessage> finalAnswer(cli::PhoneConnection& connection) {
    for (;;) {
        auto message = wire::HostMessage::decode(connection.receiveText());
        if (message.get<wire::HostTextDone>() || message.get<wire::HostError>()) return message;
    }
}

// A short chat on the connection, from sending to its end; -1 when it failed or timed out.
double chatMilliseconds(cli::PhoneConnection& connection, const std::string& model) {
    const auto request = chatRequest(model, "hi", 4);
    const auto begin = Clock::now();
    try {
        connection.sendText(wire::HostMessage(request).encode());
        for (;;) {
            const auto answer = finalAnswer(connection);
            if (answer->requestId() != request.requestId) continue;
            if (!answer->get<wire::HostTextDone>()) return -1;
            return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        }
    } catch (const std::exception&) {
        return -1;
    }
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

int queueRound(std::uint16_t port, const cli::PhoneCredentials& flooder, const cli::PhoneCredentials& other,
               int pid, int count, const std::string& model, std::size_t bytes) {
    constexpr double memoryGoal = 64.0;  // MiB of growth
    // The other phone alone first: hellos and short chats.
    std::vector<double> quietHellos, quietChats;
    auto otherLink = cli::openGreeted("127.0.0.1", port, other, std::chrono::seconds(60));
    for (int i = 0; i < 20; ++i) {
        auto begin = Clock::now();
        cli::helloHost("127.0.0.1", port, other);
        quietHellos.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (const double chat = chatMilliseconds(*otherLink, model); chat >= 0) quietChats.push_back(chat);
    }

    PeakMemory memory(pid, std::chrono::milliseconds(10));
    const std::uint64_t start = memory.start();

    // The flood: every request sent before any answer is read.
    std::atomic<bool> flooding{true};
    int finished = 0, refusedBusy = 0, otherErrors = 0;
    std::string busyText, otherText;
    double floodSeconds = 0;
    std::thread flood([&] {
        auto link = cli::openGreeted("127.0.0.1", port, flooder, std::chrono::seconds(120));
        const std::string prompt(bytes, 'a');
        const auto begin = Clock::now();
        for (int i = 0; i < count; ++i)
            link->sendText(wire::HostMessage(chatRequest(model, prompt, 16)).encode());
        try {
            for (int i = 0; i < count; ++i) {
                const auto answer = finalAnswer(*link);
                if (answer->get<wire::HostTextDone>()) {
                    ++finished;
                } else if (const auto* error = answer->get<wire::HostError>();
                           error->code == wire::HostErrorCode::busy) {
                    ++refusedBusy;
                    busyText = error->message;
                } else {
                    ++otherErrors;
                    otherText = answer->get<wire::HostError>()->message;
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "queue flood: %s\n", e.what());
        }
        floodSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
        flooding = false;
    });
    std::vector<double> hellos, chats;
    int failedChats = 0;
    while (flooding) {
        auto begin = Clock::now();
        try {
            cli::helloHost("127.0.0.1", port, other);
            hellos.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        } catch (const std::exception&) {
        }
        const double chat = chatMilliseconds(*otherLink, model);
        if (chat >= 0) {
            chats.push_back(chat);
        } else {
            ++failedChats;
            // A timed-out connection may still deliver the old answer: start afresh.
            try {
                otherLink = cli::openGreeted("127.0.0.1", port, other, std::chrono::seconds(60));
            } catch (const std::exception&) {
            }
        }
    }
    flood.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    memory.stop();
    const std::uint64_t peak = memory.peak();
    const std::uint64_t final = residentOf(pid);
    const double growth = mebibytes(peak) - mebibytes(start);
    std::printf(
        "queue      %6d requests of %zu B from one phone in %5.1f s | answered %d, refused busy %d (\"%s\"), "
        "other errors %d (\"%s\") | host memory start %.1f MiB peak %.1f MiB final %.1f MiB, growth %.1f MiB "
        "(goal < %.0f) | "
        "other phone during the flood: hello p50 %6.1f ms p99 %6.1f ms, chat p50 %6.1f ms p99 %6.1f ms (%zu "
        "chats, "
        "%d failed) | without the flood: hello p50 %6.1f ms p99 %6.1f ms, chat p50 %6.1f ms p99 %6.1f ms\n",
        count, bytes, floodSeconds, finished, refusedBusy, busyText.c_str(), otherErrors, otherText.c_str(),
        mebibytes(start), mebibytes(peak), mebibytes(final), growth, memoryGoal, percentile(hellos, 0.5),
        percentile(hellos, 0.99), percentile(chats, 0.5), percentile(chats, 0.99), chats.size(), failedChats,
        percentile(quietHellos, 0.5), percentile(quietHellos, 0.99), percentile(quietChats, 0.5),
        percentile(quietChats, 0.99));
    return growth < memoryGoal && finished + refusedBusy + otherErrors == count && failedChats == 0 ? 0 : 1;
}

// Eight connections of one phone each send a message of nothing but brackets, as large as a
// message may be, at once, `count` times over; the host's memory growth and the time to the
// refusals.
int deepRound(std::uint16_t port, const cli::PhoneCredentials& phone, int pid, int count) {
    constexpr int connections = 8;
    // Growth against the bytes in flight: the transport itself holds each message twice for a
    // moment (its read buffer and the frame), so parsing may add little on top.
    constexpr double ratioGoal = 2.5;
    const std::size_t levels = (16'778'240 - 64) / 2;
    const std::string deep =
        R"({"type":"job.attach","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    std::vector<std::unique_ptr<cli::PhoneConnection>> links;
    for (int i = 0; i < connections; ++i)
        links.push_back(cli::openGreeted("127.0.0.1", port, phone, std::chrono::seconds(120)));
    PeakMemory memory(pid, std::chrono::milliseconds(5));
    const std::uint64_t start = memory.start();
    std::atomic<int> refused{0};
    const auto begin = Clock::now();
    std::vector<std::thread> senders;
    for (auto& link : links)
        senders.emplace_back([&, link = link.get()] {
            for (int i = 0; i < count; ++i) {
                link->sendText(deep);
                const auto answer = wire::HostMessage::decode(link->receiveText());
                if (const auto* error = answer.get<wire::HostError>();
                    error && error->message == "Unreadable request.")
                    ++refused;
            }
        });
    for (auto& sender : senders) sender.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    memory.stop();
    const std::uint64_t peak = memory.peak();
    const double growth = mebibytes(peak) - mebibytes(start);
    const double inFlight = mebibytes(static_cast<std::uint64_t>(connections) * deep.size());
    std::printf(
        "deep       %d connections x %d messages of %zu B of brackets in %5.1f s | refused unreadable %d | "
        "host "
        "memory start %.1f MiB peak %.1f MiB, growth %.1f MiB = %.2f x the %.1f MiB in flight (goal < "
        "%.1f)\n",
        connections, count, deep.size(), seconds, refused.load(), mebibytes(start), mebibytes(peak), growth,
        growth / inFlight, inFlight, ratioGoal);
    return growth / inFlight < ratioGoal && refused == connections * count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    if (options["--mode"] == "stalled-pairing") {
        if (!options.contains("--port") || !options.contains("--host-id") || !options.contains("--count") ||
            !options.contains("--codes")) {
            std::fprintf(stderr,
                         "usage: moravel-host-flood --port P --host-id UUID --mode stalled-pairing --count N "
                         "--codes FILE\n");
            return 2;
        }
        return stalledPairingRound(static_cast<std::uint16_t>(std::stoi(options["--port"])),
                                   *wire::UUID::parse(options["--host-id"]), options["--codes"],
                                   std::stoi(options["--count"]));
    }
    if (options["--mode"] == "deep") {
        return deepRound(static_cast<std::uint16_t>(std::stoi(options["--port"])),
                         cli::loadCredentials(options["--state"]), std::stoi(options["--pid"]),
                         std::stoi(options["--count"]));
    }
    if (options["--mode"] == "queue") {
        for (const char* needed :
             {"--port", "--state", "--other", "--pid", "--count", "--model", "--bytes"}) {
            if (!options.contains(needed)) {
                std::fprintf(
                    stderr,
                    "usage: moravel-host-flood --port P --state DIR --other DIR --pid PID --mode queue "
                    "--count N --model ID --bytes B\n");
                return 2;
            }
        }
        return queueRound(static_cast<std::uint16_t>(std::stoi(options["--port"])),
                          cli::loadCredentials(options["--state"]), cli::loadCredentials(options["--other"]),
                          std::stoi(options["--pid"]), std::stoi(options["--count"]), options["--model"],
                          static_cast<std::size_t>(std::stoul(options["--bytes"])));
    }
    for (const char* needed : {"--port", "--state", "--host-id", "--pid", "--mode", "--count"}) {
        if (!options.contains(needed)) {
            std::fprintf(stderr,
                         "usage: moravel-host-flood --port P --state DIR --host-id UUID --pid PID "
                         "--mode strangers|wrong-code|idle --count N\n");
            return 2;
        }
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(options["--port"]));
    const auto phone = cli::loadCredentials(options["--state"]);
    const auto hostID = *wire::UUID::parse(options["--host-id"]);
    const int pid = std::stoi(options["--pid"]);
    const std::string mode = options["--mode"];
    const int count = std::stoi(options["--count"]);

    SSL_CTX* context = link::testing::strangerContext();

    PeakMemory memory(pid, std::chrono::milliseconds(20));
    const std::uint64_t start = memory.start();

    const std::string wrongKey = link::pairingKey("000000", hostID);
    std::vector<int> idle;
    std::vector<std::thread> attackers;
    const auto floodStart = Clock::now();
    if (mode == "idle") {
        for (int i = 0; i < count; ++i)
            if (int fd = connectFrom("127.0.0.2", port); fd >= 0) idle.push_back(fd);
    } else {
        for (int t = 0; t < 4; ++t)
            attackers.emplace_back([&, t] {
                for (int i = t; i < count; i += 4) {
                    if (mode == "strangers")
                        strangerHandshake(context, port, wire::UUID::random().uuidString(),
                                          std::string(32, 'k'));
                    else
                        strangerHandshake(context, port, "pair", wrongKey);
                }
            });
    }
    std::atomic<bool> attacking{true};
    std::thread ender([&] {
        for (auto& attacker : attackers) attacker.join();
        // An idle crowd is held for a few seconds of hellos.
        if (mode == "idle") std::this_thread::sleep_for(std::chrono::seconds(5));
        attacking = false;
    });

    std::vector<double> latencies;
    int refused = 0;
    while (attacking) {
        const auto begin = Clock::now();
        try {
            cli::helloHost("127.0.0.1", port, phone);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        } catch (const std::exception&) {
            ++refused;
        }
    }
    ender.join();
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    for (int fd : idle) ::close(fd);
    // The host gives memory back at its next 15 s tick after a burst.
    std::this_thread::sleep_for(std::chrono::seconds(17));
    memory.stop();
    const std::uint64_t peak = memory.peak();
    const std::uint64_t final = residentOf(pid);
    SSL_CTX_free(context);

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      static_cast<std::size_t>(q * latencies.size()))];
    };
    std::printf(
        "%-10s %6d attacks in %5.1f s | hellos %4zu refused %d | hello p50 %6.1f ms p99 %6.1f ms max %6.1f "
        "ms | "
        "host memory start %.1f MiB peak %.1f MiB final %.1f MiB\n",
        mode.c_str(), count, floodSeconds, latencies.size(), refused, at(0.5), at(0.99),
        latencies.empty() ? 0.0 : latencies.back(), mebibytes(start), mebibytes(peak), mebibytes(final));
    return refused == 0 ? 0 : 1;
}
