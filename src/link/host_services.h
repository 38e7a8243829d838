#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/host_media_handling.h"
#include "wire/host_message.h"
#include "link/wire_names.h"
#include "link/host_text_handling.h"
#include "link/uuid.h"

namespace moravel::link {

// What the server hands each connection, built once at start-up and copied freely. A host
// without a service of its own answers as a machine without models or media would.
struct HostServices {
    UUID hostID;
    std::string hostName;
    std::shared_ptr<HostTextHandling> text = std::make_shared<ModelMissingText>();
    std::shared_ptr<HostEnginesHandling> engines;  // none: nothing ever runs
    std::shared_ptr<HostMediaHandling> media = std::make_shared<UnsupportedMedia>();
    // The chat models to advertise; none when empty.
    std::function<boost::asio::awaitable<std::vector<HostModelStatus>>()> models;
};

// The host's greeting as it stands now: "text" and then the media capabilities, the models,
// and whether any engine lease is running.
boost::asio::awaitable<HostWelcome> makeHostWelcome(HostServices services);

}  // namespace moravel::link
