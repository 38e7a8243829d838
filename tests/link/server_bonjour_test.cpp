/*
 * Starts a server with advertising switched on and looks for it from outside, through the
 * avahi-browse command. The test keeps browsing until a resolved line carries this server's own
 * id, then checks that the port, host and name in that one line agree with the running server.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "link/bonjour_advertiser.h"
#include "link/server_fixture.h"

namespace moravel::link::testing {
namespace {

using namespace std::chrono_literals;

// Returns what the command wrote to its standard output. A failed start gives an empty string and
// the exit status is dropped, so the caller sees failure as no output and tries again.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

class ServerBonjourTest : public ServerFixture {
protected:
    // Set in the constructor because startServer copies the flag into the server's environment.
    ServerBonjourTest() { advertise = true; }
};

TEST_F(ServerBonjourTest, AdvertisesTheServiceWithItsRecord) {
    MORAVEL_REQUIRE_SERVICE("avahi");
    HostServices services;
    services.hostName = "Moravel Test " + UUID::random().uuidString().substr(0, 8);
    startServer(services);
    waitForNewCode();

    std::string found;
    // Each try browses for at most 10 s and then pauses 500 ms, so a missing service fails after
    // about 210 s.
    for (int attempt = 0; attempt < 20 && found.empty(); ++attempt) {
        for (const auto& line : [&] {
                 std::vector<std::string> lines;
                 std::stringstream all(run("timeout 10 avahi-browse -rpt _moravel._tcp 2>/dev/null"));
                 for (std::string line; std::getline(all, line);) lines.push_back(line);
                 return lines;
             }()) {
            // A line starting with "=" is a resolved entry, which has the record's text. The
            // quotes around the id make it match a whole record string.
            if (line.rfind("=;", 0) == 0 && line.find(";_moravel._tcp;local;") != std::string::npos &&
                line.find("\"id=" + hostID.uuidString() + "\"") != std::string::npos)
                found = line;
        }
        if (found.empty()) std::this_thread::sleep_for(500ms);
    }
    ASSERT_FALSE(found.empty()) << "the service did not appear";
    // The resolved line's seventh field is the host name the responder publishes; the record
    // names the same one (not this machine's own name when the responder uses another).
    std::vector<std::string> fields;
    std::stringstream line(found);
    for (std::string field; std::getline(line, field, ';');) fields.push_back(field);
    // Makes fields[6] below a valid index.
    ASSERT_GT(fields.size(), 7u);
    for (const std::string& entry : std::vector<std::string>{
             "\"v=1\"", "\"port=" + std::to_string(port) + "\"", "\"host=" + fields[6] + "\""}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(found.find(entry), std::string::npos) << found;
    }
    // avahi-browse escapes the space of the name in its own way; the id identifies the service.
    EXPECT_NE(found.find("\"name=Moravel"), std::string::npos) << found;
    EXPECT_NE(found.find(";" + std::to_string(port) + ";"), std::string::npos) << found;
}

}  // namespace
}  // namespace moravel::link::testing
