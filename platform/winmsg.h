// Window-message stand-in: registered message names and broadcasts.
//
// A broadcast is a named notification sent as one datagram to every listener of the
// user. Listeners are UNIX datagram sockets in a per-user folder:
// $XDG_RUNTIME_DIR/tavop11-msg, or, without XDG_RUNTIME_DIR, /tmp/tavop11-msg-<uid>
// (created 0700; refused when it is not a folder of this user closed to others).
// Delivery is best effort, as posted window messages are: a full or dead listener
// is skipped (a dead one's socket is removed).
#pragma once

#include <cstdint>
#include <string>

namespace winmsg {

// The message number of `name`: the same in every process for names that differ
// only in ASCII case, in the range 0xC000..0xFFFF of registered messages.
uint32_t register_message(const std::string& name);

// The listener folder, created when missing; empty (and `why` says why) when refused.
std::string socket_folder(std::string* why = nullptr);

// Sends `name` to every listener. False when the folder is refused or the name is
// unusable (empty, longer than 255 bytes); `delivered` counts the listeners reached.
bool broadcast(const std::string& name, int* delivered = nullptr);

// A listener: receives the names broadcast after open().
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool open();
  void close();
  // Waits up to `timeout_ms` for the next name; false on timeout or error.
  bool receive(std::string* name, int timeout_ms);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace winmsg
