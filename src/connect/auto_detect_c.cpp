// Auto-detect for hosts.
#include <optional>
#include <string>

#include "connect/auto_detect.h"
#include "connect/detected_device.h"
#include "foundation/c_guard.h"
#include "foundation/runtime.h"
#include "foundation/text.h"
#include "qz_nimbal_sdk.h"

// Blocks the calling thread until the scan has run on the library runtime. A NULL port means no
// port is given. The returned list belongs to the caller and is released with
// free_detected_device_list.
extern "C" NIMBAL_API CDetectedDeviceList* nimbal_auto_detect(bool scan_all, const char* port, uint8_t protocol) {
  CDetectedDeviceList* list = nimbal::c_guard<CDetectedDeviceList*>(nullptr, [&] {
    std::optional<std::string> port_name;
    if (port != nullptr) port_name = nimbal::utf8_lossy(port);
    // The bytes 0 and 255 become nullopt, which makes auto_detect run the port check and try every
    // protocol.
    const std::optional<nimbal::ProtocolType> wanted = nimbal::auto_detect_protocol(protocol);
    const std::vector<nimbal::DetectedDevice> found =
        nimbal::block_on_runtime([&] { return nimbal::auto_detect(scan_all, port_name, wanted); });
    return nimbal::new_detected_device_list(found);
  });
  // Never NULL: a scan that could not run found nothing.
  return list != nullptr ? list : nimbal::new_detected_device_list({});
}
