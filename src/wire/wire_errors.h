#pragma once

#include <stdexcept>

namespace moravel::wire {

// A text that cannot be read as a message or record of the phone link (not JSON, a missing
// or ill-typed key, a raw value outside its table, a bad UUID or Base64 text, a storyboard
// that fails validation). The connection answers it "Unreadable request.".
class HostDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A message or record that cannot be written: a floating value in it is NaN or infinite.
class HostEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace moravel::wire
