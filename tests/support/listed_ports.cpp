/*
 * Swaps the library's port enumerator for a fixed list while an object lives, and puts the default
 * back on destruction. ListedPorts gives each row a process-unique name and links it to its target
 * when one is given. NoListedPorts installs an empty list.
 */
#include "support/listed_ports.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "links/port_listing.h"

namespace nimbal::test {

namespace {

std::atomic<unsigned> g_next{0};

}  // namespace

ListedPorts::ListedPorts(std::vector<ListedPort> ports) {
  std::vector<SerialPortInfo> records;
  for (const auto& p : ports) {
    // The process id and a counter keep names apart between parallel test processes and successive
    // rows.
    std::string name = fmt::format("/dev/ttyNimbalSim{}_{}", ::getpid(), g_next++);
    if (!p.target.empty()) {
      ::unlink(name.c_str());
      if (::symlink(p.target.c_str(), name.c_str()) != 0) {
        available_ = false;
      } else {
        links_.push_back(name);
      }
    }
    SerialPortInfo info;
    info.port_name = name;
    info.port_type = UsbPortInfo{p.vid, p.pid, std::nullopt, std::nullopt, std::nullopt};
    records.push_back(std::move(info));
    names_.push_back(std::move(name));
  }
  // The records are captured by value, so the enumerator keeps working after the constructor
  // returns.
  replace_port_enumerator([records] { return records; });
}

ListedPorts::~ListedPorts() {
  replace_port_enumerator(nullptr);
  // Only links this object created are removed; rows without a target never had one.
  for (const auto& link : links_) ::unlink(link.c_str());
}

NoListedPorts::NoListedPorts() {
  replace_port_enumerator([] { return std::vector<SerialPortInfo>{}; });
}

NoListedPorts::~NoListedPorts() { replace_port_enumerator(nullptr); }

}  // namespace nimbal::test
