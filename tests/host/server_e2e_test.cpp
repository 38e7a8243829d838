/*
 * Runs the real host as a separate process and drives it from outside with the phone tool and
 * openssl's client. Each test stores the port, and where pairing needs it the host id, before
 * starting the host. Waiting for a pairing code then tells the test that start-up is over and the
 * port is open. Results are read from exit statuses, printed text, the host's standard error and
 * its log, so a change to the wording of those messages has to be matched here.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/host_log.h"
#include "host_process.h"
#include "cli/phone_client.h"
#include "wire/host_file.h"
#include "link/uuid.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace moravel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Started with a small soft limit on open files, the host raises it to the hard one, so that a
// crowd of strangers meets the connection caps before the descriptor limit.
TEST(HeadlessHostEndToEnd, RaisesItsOpenFileLimitToTheHardOne) {
    testing::TempDir dir("e2e");
    // Stored before the host starts, since it is a process of its own and cannot be told
    // afterwards through this object.
    platform::Settings::standard().setInteger(platform::settings_keys::port, freePort());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With a hard limit this low the soft limit of 256 would not lie below it, and there would be
    // nothing for the host to raise.
    if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is already small";
    rlimit small = saved;
    small.rlim_cur = 256;
    // Limits pass to child processes, so the lower one has to be in force at the moment the host
    // is started. The test's own limit is put back right after, before any assertion can leave the
    // test early.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    HeadlessHost host(dir / "stderr.txt");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(host.running());
    // The host's limits are read after its code has appeared, so that start-up has had time to
    // raise them.
    host.waitForCodes(1);

    // "Max open files            <soft>               <hard>               files"
    std::string soft, hard;
    // The kernel lists a process's limits here, which shows the host's real values rather than
    // what it claims.
    std::stringstream limits(readFile("/proc/" + std::to_string(host.pid()) + "/limits"));
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0) std::stringstream(line.substr(14)) >> soft >> hard;
    // Two empty strings would also be equal if the line were not found. The next check rules that
    // out by comparing the hard value with the one saved earlier.
    EXPECT_EQ(soft, hard);
    // The kernel prints an infinite limit as a word, so the number cannot be compared in that
    // case.
    EXPECT_EQ(hard, saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max));
}

// Two hosts on one data folder would share its pairing code, keys and jobs: a second start,
// even with its own settings and port, is refused while the first runs, and a killed host
// leaves no lock behind.
TEST(HeadlessHostEndToEnd, ASecondHostOnTheSameDataFolderRefusesToStart) {
    testing::TempDir dir("e2e");
    platform::Settings::standard().setInteger(platform::settings_keys::port, freePort());
    // Held by pointer so that it can be destroyed before the third host starts.
    auto first = std::make_unique<HeadlessHost>(dir / "first.txt");
    ASSERT_TRUE(first->running());
    // Once a code is shown the first host is fully up, so the second cannot win a race for the
    // folder.
    first->waitForCodes(1);

    // Just the settings folder is changed for the second host. The data folder is still the one
    // the first host uses, which is what the refusal must be about.
    const auto config = dir / "config";
    std::filesystem::create_directories(config / "MoravelHost");
    // A free port of its own, so the second start cannot fail merely because the port is taken.
    std::ofstream(config / "MoravelHost" / "settings.json") << "{\"Port\": " << freePort() << "}\n";
    // The timeout ends a second host that wrongly keeps running. It would then exit with 124,
    // which the check for 1 below does not accept.
    const auto second = run("XDG_CONFIG_HOME=" + config.string() + " timeout 20 " + MORAVEL_HOST_BINARY +
                            " --headless");
    EXPECT_EQ(second.status, 1) << second.text;
    EXPECT_NE(second.text.find("moravel-host: another host already runs on the data folder " +
                               platform::dataDirectory().string() + "\n"),
              std::string::npos)
        << second.text;
    EXPECT_TRUE(first->alive());

    ::kill(first->pid(), SIGKILL);
    // The signal cannot be caught, so the host had no chance to tidy up. The object is dropped
    // here so that the third start meets just what the kill left behind.
    first.reset();
    HeadlessHost third(dir / "third.txt");
    ASSERT_TRUE(third.running());
    // The third host showing a code is the proof that the folder was free again.
    third.waitForCodes(1);
}

// A phone given the code before the port opens would be refused: while another program holds
// the port the host shows no code, and once the port is free the port line comes first.
TEST(HeadlessHostEndToEnd, ShowsThePairingCodeOnlyOnceItsPortIsOpen) {
    testing::TempDir dir("e2e");
    const auto port = freePort();
    platform::Settings::standard().setInteger(platform::settings_keys::port, port);
    // Another program's listening socket on every interface; the host must not inherit it.
    int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    // Socket addresses hold the port in network byte order, so the number has to be converted
    // first.
    address.sin6_port = htons(port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    HeadlessHost host(dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    // Waits until the host has logged a failed attempt. Without that, finding no code on standard
    // error could just mean that the host had not got so far.
    ASSERT_TRUE(eventually([] { return readFile(app::hostLogFilePath()).find("The host could not listen: ") !=
                                       std::string::npos; }))
        << readFile(app::hostLogFilePath());
    EXPECT_EQ(readFile(dir / "stderr.txt").find("pairing code "), std::string::npos) << readFile(dir / "stderr.txt");

    ::close(blocker);
    // The host is not restarted: it has to try the port again by itself once the blocker is
    // closed.
    host.waitForCodes(1);
    const std::string shown = readFile(dir / "stderr.txt");
    const auto listening = shown.find("listening on port " + std::to_string(port) + "\n");
    ASSERT_NE(listening, std::string::npos) << shown;
    // The port line must stand earlier in the output than the first code, whatever else is printed
    // between them.
    EXPECT_LT(listening, shown.find("pairing code ")) << shown;
}

// Openssl's client comes in as an independent peer, so the handshake is tested against something
// other than the project's own phone code.
TEST(HeadlessHostEndToEnd, PairsHelloAndSpeaksToARealTlsPeer) {
    testing::TempDir dir("e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    platform::Settings::standard().setInteger(platform::settings_keys::port, port);
    platform::Settings::standard().setString(platform::settings_keys::hostID, hostID);

    HeadlessHost host(dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string code = host.waitForCodes(1).at(0);
    const std::string address = "-connect 127.0.0.1:" + std::to_string(port);
    // Fixed to TLS 1.2 and a single pre-shared-key cipher, so a connection cannot succeed by
    // agreeing on something else.
    const std::string peer = "openssl s_client " + address + " -tls1_2 -cipher PSK-AES128-GCM-SHA256 -brief ";

    // openssl's own client completes the handshake with the derived key, not with another.
    const auto key = run(phoneTool("derive-key --code " + code + " --host-id " + hostID));
    ASSERT_EQ(key.status, 0) << key.text;
    // The first 64 hex digits are the 32-byte key; cutting there also drops the line end that
    // follows.
    const std::string keyHex = key.text.substr(0, 64);
    // The echo gives the client one empty line and then the end of its input, so it leaves after
    // the handshake. The timeout covers a peer that does not answer.
    const auto accepted = run("echo | timeout 10 " + peer + "-psk " + keyHex + " -psk_identity pair");
    EXPECT_NE(accepted.text.find("CONNECTION ESTABLISHED"), std::string::npos) << accepted.text;
    EXPECT_NE(accepted.text.find("PSK-AES128-GCM-SHA256"), std::string::npos) << accepted.text;
    // Picked so that it differs from the real code even when that happens to be 000000.
    const std::string otherCode = code == "000000" ? "000001" : "000000";
    const auto otherKey =
        run(phoneTool("derive-key --code " + otherCode + " --host-id " + hostID)).text.substr(0, 64);
    const auto refused = run("echo | timeout 10 " + peer + "-psk " + otherKey + " -psk_identity pair");
    EXPECT_EQ(refused.text.find("CONNECTION ESTABLISHED"), std::string::npos) << refused.text;

    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port);
    const auto paired =
        run(phoneTool("pair " + target + " --code " + code + " --host-id " + hostID + " --state " + state));
    ASSERT_EQ(paired.status, 0) << paired.text;
    // The credentials the tool saved are loaded so that openssl can later connect as this very
    // phone.
    const auto phone = cli::loadCredentials(state);
    // The phone's key is in this file, so just its owner may read and write it, mode 0600. The
    // mask leaves out bits beyond the usual nine.
    EXPECT_EQ(
        std::filesystem::status(dir / "phone" / "phone.json").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Waiting for two codes gives the host time to show the new one after pairing has used up the
    // first.
    const auto codes = host.waitForCodes(2);
    EXPECT_NE(codes.back(), code) << "pairing replaces the code";

    const auto hello = run(phoneTool("hello " + target + " --state " + state));
    ASSERT_EQ(hello.status, 0) << hello.text;
    EXPECT_NE(hello.text.find("\"hostId\":\"" + hostID + "\""), std::string::npos) << hello.text;

    // A lower-case phone id is not the phone's identity.
    std::string lower = phone.clientId.uuidString();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string phoneKey = wire::lowercaseHex(phone.key);
    // The key is the right one and the letter case of the identity is the one difference. The same
    // call with the proper identity succeeds just below, so the refusal here must come from the
    // name.
    EXPECT_EQ(run("echo | timeout 10 " + peer + "-psk " + phoneKey + " -psk_identity " + lower)
                  .text.find("CONNECTION ESTABLISHED"),
              std::string::npos);
    EXPECT_NE(run("echo | timeout 10 " + peer + "-psk " + phoneKey + " -psk_identity " +
                  phone.clientId.uuidString())
                  .text.find("CONNECTION ESTABLISHED"),
              std::string::npos);

    std::string log;
    // The log is written by another process, so its line may come a little after the client has
    // finished. 200 tries with 10 ms between them allow about two seconds.
    for (int i = 0; i < 200; ++i) {
        log = readFile(app::hostLogFilePath());
        if (log.find("phone " + phone.clientId.uuidString() + " connected") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(log.find("host " + hostID + " starting"), std::string::npos) << log;
    EXPECT_NE(log.find("paired phone " + phone.clientId.uuidString()), std::string::npos) << log;
    EXPECT_NE(log.find("phone " + phone.clientId.uuidString() + " connected"), std::string::npos) << log;
    // Goes through both the used code and its replacement, since either one in the log would let a
    // reader of the log try to pair.
    for (const auto& shown : host.codes())
        EXPECT_EQ(log.find(shown), std::string::npos) << "codes stay out of the log";
}

// Nothing is installed for this host, so each request has to be turned down with a message the
// phone can show, and the host must go on answering the next one.
TEST(HeadlessHostEndToEnd, WithoutMediaDownloadsRefusesPhotoQuestionsAndMediaJobs) {
    testing::TempDir dir("e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    platform::Settings::standard().setInteger(platform::settings_keys::port, port);
    platform::Settings::standard().setString(platform::settings_keys::hostID, hostID);
    HeadlessHost host(dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string code = host.waitForCodes(1).at(0);

    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state;
    ASSERT_EQ(run(phoneTool("pair " + target + " --code " + code + " --host-id " + hostID)).status, 0);
    {
        std::ofstream photo(dir / "photo.jpg", std::ios::binary);
        // Not a picture at all, which is enough here: the requests have to be refused for the
        // missing downloads before anyone tries to decode it. The block closes the file before the
        // tool reads it.
        photo << "not really a jpeg";
    }

    // Nothing is installed: the welcome offers no picture or video work.
    const auto hello = run(phoneTool("hello " + target));
    ASSERT_EQ(hello.status, 0) << hello.text;
    // The closing bracket is part of the searched text, so a welcome that listed anything after
    // text would not match.
    EXPECT_NE(hello.text.find(R"("capabilities":["text"])"), std::string::npos) << hello.text;

    // The photo's bytes are received and checked first; without a model that sees, the look
    // is refused.
    const auto look =
        run(phoneTool("look " + target + " --photo " + (dir / "photo.jpg").string() + " 'what is it?'"));
    EXPECT_EQ(look.status, 1) << look.text;
    EXPECT_NE(look.text.find(R"("code":"model_missing","message":"Seeing photos is not set up on this Mac.")"),
              std::string::npos)
        << look.text;
    // A refusal alone is not enough; the output must not contain a finished answer as well.
    EXPECT_EQ(look.text.find("text.done"), std::string::npos) << look.text;

    // Jobs are checked against the downloads before anything is stored or run.
    const std::string missing =
        R"("code":"model_missing","message":"The downloads needed for this request are not available on this Mac.")";
    // An empty input means that the job takes no picture, and the input option is then left out of
    // the command.
    struct JobCase {
        std::string kind, params, input;
    };
    const std::string picture = (dir / "photo.jpg").string();
    // Covers making and editing pictures as well as making and animating videos, with an input
    // picture for the two kinds that start from one.
    for (const auto& job : std::vector<JobCase>{
             {"image.generate", R"({"prompt":"a cat on a sofa"})", ""},
             {"image.edit", R"({"instruction":"make it blue"})", picture},
             {"video.generate", R"({"prompt":"waves on a beach","seconds":3})", ""},
             {"video.animate", R"({"motion":"orbit"})", picture},
         }) {
        // The parameters go through a shell, so they are wrapped in single quotes. That works
        // because none of the texts above contains one.
        const auto answer = run(phoneTool("job " + target + " --kind " + job.kind + " --params '" + job.params +
                                          "'" + (job.input.empty() ? "" : " --input " + job.input)));
        EXPECT_EQ(answer.status, 1) << job.kind << ": " << answer.text;
        EXPECT_NE(answer.text.find(missing), std::string::npos) << job.kind << ": " << answer.text;
        EXPECT_EQ(answer.text.find("job.done"), std::string::npos) << job.kind << ": " << answer.text;
    }

    // A well-formed id that no job has, so the answer is about the missing job and not about how
    // the id is written.
    const std::string id = "22222222-3333-4444-8555-666666666666";
    const auto attach = run(phoneTool("attach " + target + " " + id));
    EXPECT_EQ(attach.status, 1) << attach.text;
    EXPECT_NE(attach.text.find(R"("message":"This Mac has no such job.")"), std::string::npos) << attach.text;
    // Neither gets an answer; both are sent after the greeting.
    EXPECT_EQ(run(phoneTool("cancel " + target + " " + id)).status, 0);
    // The status of 0 says that the message was sent, not that there was a job to drop.
    EXPECT_EQ(run(phoneTool("drop " + target + " " + id)).status, 0);
    // Text that is not an id has to fail, unlike the well-formed but unknown id above.
    EXPECT_EQ(run(phoneTool("cancel " + target + " not-an-id")).status, 1);
}

}  // namespace
}  // namespace moravel
