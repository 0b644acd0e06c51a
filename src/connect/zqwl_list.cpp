/*
 * Builds the C list of ZQWL adapters handed to hosts: new_zqwl_device_list asks list_zqwl_ports
 * for the adapters among the enumerated ports and copies each into a calloc'd row, with zqwl_model
 * turning the USB product id into CAN FD support and a channel count. Every block comes from
 * calloc and allocation failure aborts, so the list is never NULL and free_zqwl_device_list can
 * release it with free.
 */
#include "connect/zqwl_list.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_ports.h"

namespace nimbal {

namespace {

// Aborts instead of returning null, so no caller in this file checks the result.
void* checked_calloc(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p == nullptr) std::abort();
  return p;
}

// A name holding a NUL cannot cross as a C string: it becomes "".
char* port_name_copy(const std::string& name) {
  // Example: "COM3" gives n = 4, a 5-byte zeroed block, 4 bytes copied, and the terminator comes
  // from calloc; a name holding a NUL gives n = 0 and a single zero byte.
  const size_t n = name.find('\0') == std::string::npos ? name.size() : 0;
  auto* out = static_cast<char*>(checked_calloc(n + 1, 1));
  std::memcpy(out, name.data(), n);
  return out;
}

}  // namespace

// Known product ids map to fixed pairs; any other id reports CAN FD support with zero channels.
ZqwlModel zqwl_model(uint16_t product_id) {
  switch (product_id) {
    case 0x0100: return {true, 2};
    case 0x0101: return {true, 1};
    case 0x0102: return {false, 2};
    case 0x0103: return {false, 1};
    case 0x0104: return {false, 4};
    case 0x0105: return {true, 4};
    default: return {true, 0};
  }
}

CZqwlDeviceList* new_zqwl_device_list(const PortEnumerator& enumerate) {
  // The list is allocated before enumeration so a failed enumeration or no adapters still returns
  // a valid empty list.
  auto* list = static_cast<CZqwlDeviceList*>(checked_calloc(1, sizeof(CZqwlDeviceList)));
  std::vector<ZqwlPortInfo> ports;
  try {
    ports = list_zqwl_ports(enumerate);
  } catch (const std::exception& e) {
    log_error(targets::kConnectionZqwl, "Failed to list ZQWL devices: {}", e.what());
    return list;
  }
  if (ports.empty()) return list;
  auto* rows = static_cast<CZqwlDevice*>(checked_calloc(ports.size(), sizeof(CZqwlDevice)));
  for (size_t i = 0; i < ports.size(); ++i) {
    const ZqwlPortInfo& p = ports[i];
    const ZqwlModel model = zqwl_model(p.pid);
    // device_type and product_id both carry the USB product id.
    rows[i].device_type = p.pid;
    rows[i].port_name = port_name_copy(p.port_name);
    rows[i].vendor_id = p.vid;
    rows[i].product_id = p.pid;
    rows[i].canfd = model.canfd;
    rows[i].channel_count = model.channel_count;
  }
  // The rows are attached only after every row is filled, and count equals the number of listed
  // adapters.
  list->devices = rows;
  list->count = ports.size();
  return list;
}

}  // namespace nimbal
