// Serial ports the library lists while a ListedPorts is alive: each row is a
// USB record under a "/dev/tty..." name (a symbolic link to a pseudo-terminal
// of a simulated device, or a name nothing answers to), so the scans' own
// port filter keeps or drops it as it would a real adapter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbal::test {

struct ListedPort {
  std::string target;      // the device path behind it; empty: a missing port
  uint16_t vid = 0x0403;   // a known USB-to-serial bridge unless changed
  uint16_t pid = 0x6001;
};

class ListedPorts {
 public:
  explicit ListedPorts(std::vector<ListedPort> ports);
  ~ListedPorts();
  ListedPorts(const ListedPorts&) = delete;
  ListedPorts& operator=(const ListedPorts&) = delete;

  // False when the links could not be made (not allowed to write /dev).
  bool available() const { return available_; }
  // The listed name of row i.
  const std::string& name(size_t i) const { return names_.at(i); }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> links_;  // made by us, removed at the end
  bool available_ = true;
};

// While alive, the library's port listing is empty.
class NoListedPorts {
 public:
  NoListedPorts();
  ~NoListedPorts();
  NoListedPorts(const NoListedPorts&) = delete;
  NoListedPorts& operator=(const NoListedPorts&) = delete;
};

}  // namespace nimbal::test
