/*
 * Starts a server with fake services and talks to it as a phone would, over a connection.
 * startWith starts the server, pairs a phone and greets it; after that a test sends messages and
 * binary frames on phoneLink and reads the answers from the same link in the order they were sent.
 * Where the host sends no answer, the test waits on the recorder of a fake service, and for
 * folders and closed connections it polls. The gate for large frames is also tested by itself,
 * without a server.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "link/connection_fakes.h"
#include "link/host_connection.h"
#include "link/server_fixture.h"
#include "platform/paths.h"
#include "runtime/cancellation.h"

namespace moravel::link {

namespace testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256Hex(std::string_view content) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    return lowercaseHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The type is fixed, so a test can call this again with the same arguments to get the value it
// expects back, in a file header or from the media service.
HostFileInfo announce(std::string name, std::string_view content) {
    return {std::move(name), "image/jpeg", static_cast<std::int64_t>(content.size()), sha256Hex(content)};
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The request folders left in the runtime folder.
std::vector<fs::path> inputFolders() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(platform::runtimeDirectory()))
        if (entry.path().filename().string().starts_with("MoravelHost-")) found.push_back(entry.path());
    return found;
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class PhoneConnectionTest : public ServerFixture {
protected:
    // The services share the fixture's text and media objects, so a test can look into the same
    // fakes that the server calls. The one running engine is there to make the welcome say busy.
    HostServices fakes() {
        HostServices services;
        services.text = text;
        services.media = media;
        services.engines = std::make_shared<FakeEngines>(1);
        services.models = []() -> boost::asio::awaitable<std::vector<HostModelStatus>> {
            co_return std::vector<HostModelStatus>{{"m", "m.gguf", "ab", 4096, true, "qwen"}};
        };
        return services;
    }

    // A server with the given services and one paired phone, greeted on `phoneLink`.
    void startWith(HostServices services) {
        startServer(std::move(services));
        waitForNewCode();
        phone = pairNow();
        phoneLink = greet(phone);
    }

    // Opens a connection, says hello and takes the one answer off it, so the next receive gets the
    // reply to the test's own request. Greeting a second phone overwrites welcome.
    std::unique_ptr<cli::PhoneConnection> greet(const cli::PhoneCredentials& credentials) {
        auto connection = openAsPhone(credentials);
        sayHello(*connection, credentials.clientId);
        const auto answer = receive(*connection);
        EXPECT_NE(answer.get<HostWelcome>(), nullptr);
        if (const auto* greeting = answer.get<HostWelcome>()) welcome = *greeting;
        return connection;
    }

    static HostError receiveError(cli::PhoneConnection& connection) {
        const auto message = receive(connection);
        EXPECT_NE(message.get<HostError>(), nullptr) << message.type();
        return message.get<HostError>() ? *message.get<HostError>() : HostError{};
    }

    void send(const HostMessage& message) { phoneLink->sendText(message.encode()); }

    // The channel the fake media service was handed by a "job.start" without inputs.
    std::shared_ptr<HostClientChannel> captureChannel() {
        const UUID job = UUID::random();
        send(jobRequest(job));
        EXPECT_EQ(receive(*phoneLink).get<HostJobDone>()->requestId, job);
        return media->recorder.read([&] { return media->channels.back(); });
    }

    std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
    std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
    cli::PhoneCredentials phone;
    std::unique_ptr<cli::PhoneConnection> phoneLink;
    HostWelcome welcome;
};

// "look" and "image" come from FakeMedia::capabilities(). The host puts "text" in front by itself,
// and keeps it even when it has no services at all.
TEST_F(PhoneConnectionTest, WelcomeListsTextFirstThenTheMediaCapabilities) {
    startWith(fakes());
    EXPECT_EQ(welcome.capabilities, (std::vector<std::string>{"text", "look", "image"}));
    EXPECT_TRUE(welcome.busy);
    ASSERT_EQ(welcome.models.size(), 1u);
    EXPECT_EQ(welcome.models[0].id, "m");
    EXPECT_EQ(welcome.hostId, hostID);
}

TEST_F(PhoneConnectionTest, AHostWithoutServicesOffersTextOnlyAndRefusesMedia) {
    startWith(HostServices{});
    EXPECT_EQ(welcome.capabilities, std::vector<std::string>{"text"});
    EXPECT_FALSE(welcome.busy);

    const UUID ask = UUID::random();
    send(generateRequest(ask, "qwen-small"));
    EXPECT_EQ(receiveError(*phoneLink),
              HostError(HostErrorCode::modelMissing, "qwen-small is not available on this Mac.", ask));

    const UUID look = UUID::random();
    send(lookRequest(look, announce("p.jpg", "jpeg")));
    // The phone sends the image without waiting for an answer. Its bytes must be swallowed
    // quietly: a second error for them would be read below in place of the one for attach.
    phoneLink->sendBinary("jpeg");
    EXPECT_EQ(receiveError(*phoneLink),
              HostError(HostErrorCode::unsupported, "This Mac can't do that yet.", look));
    const UUID attach = UUID::random();
    send(HostJobAttach{attach});
    EXPECT_EQ(receiveError(*phoneLink),
              HostError(HostErrorCode::unsupported, "This Mac can't do that yet.", attach));
}

TEST_F(PhoneConnectionTest, RequestsReachTheirServices) {
    startWith(fakes());
    const UUID reply = UUID::random();
    send(generateRequest(reply, "m"));
    EXPECT_EQ(receive(*phoneLink).get<HostTextDelta>()->text, "hi");
    EXPECT_EQ(receive(*phoneLink).get<HostTextDone>()->requestId, reply);

    const UUID count = UUID::random();
    send(countRequest(count, "four"));
    EXPECT_EQ(*receive(*phoneLink).get<HostTextCounted>(), (HostTextCounted{count, 4}));

    const UUID job = UUID::random();
    send(HostJobAttach{job});
    EXPECT_EQ(receive(*phoneLink).get<HostJobProgress>()->requestId, job);

    const UUID session = UUID::random();
    send(HostSessionDrop{session});
    // A session drop has no reply to read, so the recorder is the place to see it arrive.
    EXPECT_TRUE(text->recorder.waitUntil([&] { return !text->dropped.empty(); }));
    EXPECT_EQ(text->recorder.read([&] { return text->dropped; }),
              (std::vector<std::pair<UUID, UUID>>{{phone.clientId, session}}));

    // A frame that claims a Mac-to-phone type is refused, before and after the greeting alike.
    send(HostTextDelta{reply, "x"});
    EXPECT_EQ(receiveError(*phoneLink), HostError(HostErrorCode::badRequest, "Not a request.", reply));
    // This connection has not said hello, so even a valid request is refused, and the error
    // carries no request id.
    auto fresh = openAsPhone(phone);
    fresh->sendText(HostMessage(HostSessionDrop{session}).encode());
    EXPECT_EQ(receiveError(*fresh), HostError(HostErrorCode::badRequest, "Say hello first."));
}

TEST_F(PhoneConnectionTest, CancelStopsOnlyThePhonesOwnTextRequests) {
    startWith(fakes());
    const auto other = pairNow();
    auto otherLink = greet(other);

    const UUID slow = UUID::random();
    send(generateRequest(slow, "slow"));
    // Without this wait the cancel, which comes over another connection, could overtake the
    // request.
    ASSERT_TRUE(text->recorder.waitUntil([&] { return text->running.count(slow) == 1; }));

    // Another phone's cancel leaves the request running and goes on to the media service.
    otherLink->sendText(HostMessage(HostCancel{slow}).encode());
    ASSERT_TRUE(media->recorder.waitUntil([&] { return media->cancels.size() == 1; }));
    EXPECT_EQ(media->recorder.read([&] { return media->cancels[0]; }), std::make_pair(slow, other.clientId));
    EXPECT_TRUE(text->recorder.read([&] { return text->running.count(slow) == 1; }));

    send(HostCancel{slow});
    const auto done = receive(*phoneLink);
    ASSERT_NE(done.get<HostTextDone>(), nullptr);
    EXPECT_EQ(done.get<HostTextDone>()->stopReason, HostStopReason::cancelled);

    // Nothing of the phone's runs under that id any more: the second cancel is the media's.
    send(HostCancel{slow});
    EXPECT_TRUE(media->recorder.waitUntil([&] { return media->cancels.size() == 2; }));
    // Pairs hold the request id first and the client second. FakeText answered false both times,
    // once for a foreign client and once because the cancel in between had erased the entry.
    EXPECT_EQ(media->recorder.read([&] { return media->cancels[1]; }), std::make_pair(slow, phone.clientId));
}

TEST_F(PhoneConnectionTest, LookImageIsVerifiedAndHandedOverUnderASafeName) {
    startWith(fakes());
    const UUID look = UUID::random();
    HostLook request = lookRequest(look, announce("../../x", "photo-bytes"));
    request.modelId = "m";
    request.question = "what?";
    send(request);
    phoneLink->sendBinary("photo-");
    phoneLink->sendBinary("bytes");
    EXPECT_EQ(receive(*phoneLink).get<HostTextDone>()->requestId, look);

    const auto received = media->recorder.read([&] { return media->received; });
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].files.size(), 1u);
    EXPECT_EQ(received[0].files[0].file, announce("../../x", "photo-bytes"));
    // Each slash becomes an underscore, giving ".._.._x", and the leading dot brings "file" in
    // front; the 0 is the file's index.
    EXPECT_EQ(received[0].files[0].url.filename(), "0-file.._.._x");
    EXPECT_EQ(received[0].contents[0], "photo-bytes");
    // Polled, since the fake answers before its coroutine returns and the folder is removed after
    // that.
    EXPECT_TRUE(eventually([] { return inputFolders().empty(); }));
}

TEST_F(PhoneConnectionTest, DamagedOrUnexpectedFileDataIsRefused) {
    startWith(fakes());
    // No file was announced, so the error names no request. The connection stays open for the
    // cases that follow.
    phoneLink->sendBinary("stray");
    EXPECT_EQ(receiveError(*phoneLink), HostError(HostErrorCode::badRequest, "Unexpected file data."));

    struct Case {
        const char* what;
        std::vector<HostFileInfo> inputs;
        std::vector<std::string> frames;
    };
    HostFileInfo badDigest = announce("a.png", "abcd");
    badDigest.sha256 = sha256Hex("abce");
    // In the second case the 4 bytes equal the two sizes together, yet the frame is refused: it
    // may not reach past the end of the first file.
    const Case cases[] = {
        {"bad digest", {badDigest}, {"abcd"}},
        {"a frame spanning two files", {announce("a", "ab"), announce("b", "cd")}, {"abcd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UUID job = UUID::random();
        send(jobRequest(job, c.inputs));
        for (const auto& frame : c.frames) phoneLink->sendBinary(frame);
        EXPECT_EQ(receiveError(*phoneLink),
                  HostError(HostErrorCode::badRequest, "A file did not arrive intact.", job));
        EXPECT_TRUE(eventually([] { return inputFolders().empty(); }));
    }
    EXPECT_TRUE(media->recorder.read([&] { return media->received.empty(); }));

    // Intact inputs, in announced order.
    const UUID job = UUID::random();
    send(jobRequest(job, {announce("a", "ab"), announce("b", "cd")}));
    phoneLink->sendBinary("ab");
    phoneLink->sendBinary("cd");
    EXPECT_EQ(receive(*phoneLink).get<HostJobDone>()->requestId, job);
    const auto received = media->recorder.read([&] { return media->received; });
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].contents, (std::vector<std::string>{"ab", "cd"}));
}

TEST_F(PhoneConnectionTest, ClosingInTheMiddleOfAFileLeavesNoFolder) {
    startWith(fakes());
    send(lookRequest(UUID::random(), announce("p.jpg", "0123456789")));
    phoneLink->sendBinary("01234");
    // Waits until the host has begun the file, so that the close falls in the middle of it and not
    // before.
    ASSERT_TRUE(eventually([] { return inputFolders().size() == 1; }));
    phoneLink.reset();
    EXPECT_TRUE(eventually([] { return inputFolders().empty(); }));
    EXPECT_TRUE(text->recorder.waitUntil([&] { return text->cancelledClients.size() == 1; }))
        << "the phone's text requests are cancelled when it leaves";
}

TEST_F(PhoneConnectionTest, ResultFilesTravelInBlocksOfAtMostSixteenMiB) {
    const std::string big(40'000'000, 'r');
    moravel::testing::TempDir files{"results"};
    writeFile(files / "big.bin", big);
    writeFile(files / "empty.bin", "");
    // Set before the server starts, because the fake reads results without a lock.
    media->results = {{announce("big.bin", big), files / "big.bin"},
                      {announce("empty.bin", ""), files / "empty.bin"}};
    startWith(fakes());

    const UUID job = UUID::random();
    send(jobRequest(job));
    const auto header = receive(*phoneLink);
    ASSERT_NE(header.get<HostFileHeader>(), nullptr);
    EXPECT_EQ(*header.get<HostFileHeader>(), HostFileHeader::forFile(job, announce("big.bin", big)));
    std::vector<std::size_t> frames;
    // 40,000,000 bytes are two blocks of 16,777,216 and a rest of 6,445,568. The link's own
    // receive is used here because these frames are file bytes, not messages.
    for (int i = 0; i < 3; ++i) {
        const auto frame = phoneLink->receive();
        EXPECT_TRUE(frame.binary);
        frames.push_back(frame.bytes.size());
    }
    EXPECT_EQ(frames, (std::vector<std::size_t>{16'777'216, 16'777'216, 6'445'568}));
    // An empty file is its header alone.
    EXPECT_EQ(*receive(*phoneLink).get<HostFileHeader>(),
              HostFileHeader::forFile(job, announce("empty.bin", "")));
    // Nothing lies between the second header and this answer, so an empty file sends no
    // zero-length frame.
    EXPECT_EQ(receive(*phoneLink).get<HostJobDone>()->requestId, job);
    EXPECT_TRUE(media->recorder.read([&] { return media->failures.empty(); }));
}

TEST_F(PhoneConnectionTest, SendFileNeverSendsPastTheAnnouncedSizeNorOnAClosedConnection) {
    startWith(fakes());
    auto channel = captureChannel();
    moravel::testing::TempDir files{"results"};
    writeFile(files / "ten", "0123456789");
    writeFile(files / "empty", "");
    // Runs sendFile on the fixture's io executor and hands its end or its exception to a future,
    // so that the test can read the frames while the transfer goes on.
    auto transfer = [&](HostFileInfo info, const fs::path& path) {
        return boost::asio::co_spawn(io.executor(), channel->sendFile(UUID::random(), info, path),
                                     boost::asio::use_future);
    };
    auto expectIncomplete = [](std::future<void>& outcome, std::int64_t expected) {
        try {
            outcome.get();
            ADD_FAILURE() << "the transfer succeeded";
        } catch (const HostProtocolError& error) {
            EXPECT_EQ(error.errorCase(), HostProtocolError::Case::fileIncomplete);
            EXPECT_EQ(error.expected(), expected);
        }
    };

    // The file grew after it was described: exactly the announced bytes go, and that is all.
    HostFileInfo shorter{"ten", "text/plain", 4, sha256Hex("0123")};
    auto grew = transfer(shorter, files / "ten");
    EXPECT_NE(receive(*phoneLink).get<HostFileHeader>(), nullptr);
    EXPECT_EQ(phoneLink->receive().bytes, "0123");
    EXPECT_NO_THROW(grew.get());

    // It shrank: all it has goes, then it fails.
    HostFileInfo longer{"ten", "text/plain", 12, sha256Hex("0123456789ab")};
    auto shrank = transfer(longer, files / "ten");
    EXPECT_NE(receive(*phoneLink).get<HostFileHeader>(), nullptr);
    EXPECT_EQ(phoneLink->receive().bytes, "0123456789");
    expectIncomplete(shrank, 12);

    // A message holding a non-finite number is not sent; a reply's timings are sent as 0.
    const UUID id = UUID::random();
    HostJobProgress notANumber;
    notANumber.requestId = id;
    notANumber.fraction = std::numeric_limits<double>::quiet_NaN();
    channel->send(notANumber);
    HostTextDone endless = doneAnswer(id);
    endless.prefillMs = std::numeric_limits<double>::infinity();
    channel->send(endless);
    // The next message is the done answer, which shows that the progress with NaN was dropped and
    // not sent ahead of it.
    const auto done = receive(*phoneLink);
    ASSERT_NE(done.get<HostTextDone>(), nullptr);
    EXPECT_EQ(done.get<HostTextDone>()->prefillMs, 0);

    phoneLink.reset();
    ASSERT_TRUE(eventually([&] { return !channel->isOpen(); }));
    auto closed = transfer(announce("ten", "0123456789"), files / "ten");
    EXPECT_THROW(closed.get(), runtime::CancellationError);
    // With no bytes to send, the closed connection does not matter and the transfer succeeds.
    auto closedEmpty = transfer(announce("empty", ""), files / "empty");
    EXPECT_NO_THROW(closedEmpty.get());
    // The file does not exist and the connection is closed; the error about the file is the one
    // expected.
    auto missing = transfer(announce("gone", "x"), files / "gone");
    EXPECT_THROW(missing.get(), std::system_error);
}

// The test phone saves a result file even when other messages fall between its header and
// its bytes, and a request that ends in the middle of a file is an error.
TEST_F(PhoneConnectionTest, ThePhoneToolSavesResultFilesAroundOtherMessages) {
    startWith(fakes());
    // The cast gives access to connection(), through which loose binary blocks can be sent with
    // other messages around them; sendFile sends header and bytes together.
    const auto channel = std::dynamic_pointer_cast<HostConnection>(captureChannel());
    ASSERT_NE(channel, nullptr);
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        bool intact;
    };
    const Case cases[] = {
        {"whole", {"abc", "def"}, true},
        {"cut short", {"abc"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        moravel::testing::TempDir out{"out"};
        const UUID job = UUID::random();
        // 6 bytes are announced. "abc" and "def" fill them, but "abc" alone leaves 3 open when the
        // job's end arrives, and that has to raise an error.
        channel->send(HostFileHeader::forFile(job, announce("../r.bin", "abcdef")));
        HostJobProgress progress;
        progress.requestId = job;
        progress.fraction = 0.5;
        channel->send(progress);
        channel->send(HostWelcome{});
        for (const auto& block : c.blocks) channel->connection().send(block, true);
        channel->send(HostJobDone{job, true, std::nullopt});

        std::vector<std::string> printed;
        const auto follow = [&] {
            return cli::followRequest(*phoneLink, job, out.path(),
                                      [&](const std::string& line) { printed.push_back(line); });
        };
        if (c.intact) {
            EXPECT_TRUE(follow());
            // The slash in "../r.bin" becomes an underscore, so the file lands inside the output
            // directory and not above it.
            std::ifstream saved(out / ".._r.bin", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "abcdef");
        } else {
            EXPECT_THROW(follow(), cli::PhoneClientError);
        }
        // Header, progress, welcome and done make four messages, and four lines are expected even
        // when the last one leads to the error. All have been read by then, so the next case does
        // not meet leftovers on the same link.
        EXPECT_EQ(printed.size(), 4u);
    }
}

// What a phone may send is bounded, and one phone's requests never hold up another's hello.
TEST_F(PhoneConnectionTest, OversizedHelloAndAnnouncementsAreRefused) {
    startWith(fakes());
    const auto other = pairNow();

    // A 16 MB "appBuild" is refused and never stored.
    auto hello = openAsPhone(phone);
    hello->sendText(HostMessage(HostHello{1, phone.clientId, std::string(16'000'000, 'b')}).encode());
    EXPECT_EQ(receiveError(*hello).message, "Unreadable request.");
    for (const auto& stored : store.loadAll()) EXPECT_NE(stored.appBuild.value_or("").size(), 16'000'000u);

    // 100,000 announced inputs are refused before any folder is made, while another phone
    // says hello.
    const UUID many = UUID::random();
    send(HostMessage(jobRequest(many, std::vector<HostFileInfo>(100'000, announce("a", "")))));
    // Says hello while the host may still be busy with the long list. The returned connection is
    // dropped at once; its answer has been checked inside greet.
    greet(other);
    const HostError refused = receiveError(*phoneLink);
    EXPECT_EQ(refused.message, "Unreadable request.");
    EXPECT_EQ(refused.requestId, many);

    // More than the free space is refused at once, with nothing written.
    const auto room = fs::space(platform::runtimeDirectory()).available;
    // Exceeds the free space on small and large disks alike: with 50 GB free the 100 GB apply,
    // with 2 TB free it is one byte more than that.
    const auto huge = static_cast<std::int64_t>(std::max<std::uintmax_t>(100'000'000'000ULL, room + 1));
    const UUID large = UUID::random();
    send(HostMessage(
        jobRequest(large, {HostFileInfo{"video.mov", "video/quicktime", huge, std::string(64, 'a')}})));
    const HostError noRoom = receiveError(*phoneLink);
    EXPECT_EQ(noRoom.message, "No room for the files.");
    EXPECT_EQ(noRoom.requestId, large);
    EXPECT_TRUE(inputFolders().empty());
}

TEST_F(PhoneConnectionTest, EchoedRequestTypesAreCutShort) {
    startWith(fakes());
    phoneLink->sendText(R"({"type":")" + std::string(1'000'000, 'x') + R"("})");
    // The million letters come back as 64 and an ellipsis, so a long type does not lead to an
    // equally long reply.
    EXPECT_EQ(receiveError(*phoneLink).message, "Unknown request " + std::string(64, 'x') + "….");
}

TEST_F(PhoneConnectionTest, LargeAndDeepFramesAreAnsweredAndTheConnectionGoesOn) {
    startWith(fakes());
    // A frame of nothing but brackets, well past the large-frame size, is refused as unreadable.
    const std::size_t levels = 3 * LargeMessageGate::largeFrameBytes;
    phoneLink->sendText(R"({"type":"job.attach","x":)" + std::string(levels, '[') + std::string(levels, ']') +
                        "}");
    EXPECT_EQ(receiveError(*phoneLink), HostError(HostErrorCode::badRequest, "Unreadable request."));
    // A large request still reaches its service, and the gate is free again afterwards.
    const UUID reply = UUID::random();
    HostTextGenerate large = generateRequest(reply, "m");
    large.request.system = std::string(2 * LargeMessageGate::largeFrameBytes, 's');
    send(large);
    EXPECT_EQ(receive(*phoneLink).get<HostTextDelta>()->text, "hi");
    EXPECT_EQ(receive(*phoneLink).get<HostTextDone>()->requestId, reply);
    // Both large frames must have given their places back, the refused one too; a place that was
    // kept would be lost to later large frames.
    EXPECT_EQ(server->largeMessages().inUse(), 0u);
}

TEST(LargeMessageGate, SmallFramesPassLargeOnesTakeTurnsInArrivalOrder) {
    // Frames over 100 bytes are large, and two of them may hold a place at once. 100 itself still
    // passes as small, 101 does not.
    LargeMessageGate gate(100, 2);
    std::vector<std::pair<int, LargeMessageGate::Pass>> entered;
    // Giving back a pass can run a waiting callback, which appends to this vector while one of its
    // elements is being reset. The reserved room keeps the elements from being moved at that
    // moment.
    entered.reserve(16);
    const auto enter = [&](int frame, std::size_t bytes) {
        gate.enter(bytes, [&entered, frame](LargeMessageGate::Pass pass) {
            entered.emplace_back(frame, std::move(pass));
        });
    };
    enter(0, 100);
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_FALSE(entered[0].second) << "a small frame holds no place";
    enter(1, 101);
    enter(2, 5000);
    enter(3, 101);
    enter(4, 101);
    enter(5, 1);
    // Frames 0, 1, 2 and 5 have entered, in that order, so index 3 is frame 5; frames 3 and 4
    // wait.
    ASSERT_EQ(entered.size(), 4u) << "two large frames at once; small ones never wait";
    EXPECT_EQ(entered[3].first, 5);
    EXPECT_EQ(gate.inUse(), 2u);
    EXPECT_EQ(gate.waiting(), 2u);

    entered[2].second.reset();  // frame 2 parsed: its place goes to the oldest waiter
    ASSERT_EQ(entered.size(), 5u);
    EXPECT_EQ(entered[4].first, 3);
    entered[1].second.reset();
    ASSERT_EQ(entered.size(), 6u);
    EXPECT_EQ(entered[5].first, 4);
    EXPECT_EQ(gate.waiting(), 0u);
    // Destroying the passes of frames 3 and 4 gives their places back just as reset() does.
    entered.clear();
    EXPECT_EQ(gate.inUse(), 0u);
}

// A phone that does not read what the host sends is cut off rather than buffered for.
TEST_F(PhoneConnectionTest, APhoneThatDoesNotReadIsDisconnected) {
    startWith(fakes());
    const auto channel = captureChannel();
    const std::string megabyte(1024 * 1024, 'd');
    // Nothing is read from phoneLink, so the data piles up on the host's side. The loop stops as
    // soon as the channel is closed, and after 64 messages of 1 MiB at the latest.
    for (int i = 0; i < 64 && channel->isOpen(); ++i) channel->send(HostTextDelta{UUID::random(), megabyte});
    EXPECT_TRUE(eventually([&] { return !channel->isOpen(); }));
    EXPECT_TRUE(eventually([&] { return server->currentState().connected.empty(); }));
}

// A hello that changes nothing worth keeping (same build, same day) leaves the store alone.
TEST_F(PhoneConnectionTest, RepeatedHellosDoNotRewriteTheStore) {
    startWith(fakes());
    const fs::path file = dir / "keys" / "phones.json";
    // The build may be stored some time after the welcome, so the test waits for it; a late first
    // write would otherwise look like one caused by the repeated hellos.
    ASSERT_TRUE(
        eventually([&] { return store.loadOne(phone.clientId.uuidString())->appBuild == "test-build"; }));
    const auto written = fs::last_write_time(file);
    struct stat before {};
    ::stat(file.c_str(), &before);
    greet(phone);
    greet(phone);
    settle();
    struct stat after {};
    ::stat(file.c_str(), &after);
    // Two signs of a write are checked: a file replaced by a rename has another inode, and one
    // written in place has a newer time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::last_write_time(file), written);
}

// Input folders that a killed run left behind go at the next start; other entries stay.
TEST_F(PhoneConnectionTest, LeftoversOfAKilledRunAreRemovedAtStart) {
    // All entries are made before startServer, as the removal happens at start. The name prefix
    // alone does not decide: a plain file that has it stays.
    const fs::path runtime = platform::runtimeDirectory();
    fs::create_directories(runtime / "MoravelHost-OLD123");
    writeFile(runtime / "MoravelHost-OLD123" / "0-photo.jpg", "partial");
    writeFile(runtime / "MoravelHost-file", "not a folder");
    fs::create_directories(runtime / "Other-folder");
    startServer(fakes());
    waitForNewCode();
    EXPECT_FALSE(fs::exists(runtime / "MoravelHost-OLD123"));
    EXPECT_TRUE(fs::exists(runtime / "MoravelHost-file"));
    EXPECT_TRUE(fs::exists(runtime / "Other-folder"));
}

}  // namespace
}  // namespace testing
}  // namespace moravel::link
