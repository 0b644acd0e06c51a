// The firmware update of first-generation hands: into the bootloader by a
// register write (Modbus route) or a protobuf request (protobuf route), the
// port re-opened at 115200 bit/s, then a transfer driver that answers each
// bootloader reply with the firmware information or the chunk it asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "dfu/dfu_control.h"
#include "dfu/dfu_image.h"
#include "dfu/dfu_serial_response.h"
#include "links/serial_port.h"

namespace nimbal {

inline constexpr uint32_t kTesso1BootloaderBps = 115200;
inline constexpr size_t kTesso1FirstChunk = 500;
inline constexpr size_t kTesso1NextChunk = 499;

// The hand's way into its bootloader: the handle's context (Modbus route), or
// both halves of an open protobuf link.
struct Tesso1Route {
  DeviceContext* context = nullptr;
  SerialReader legacy_reader;
  SerialWriter legacy_writer;
};

struct DfuTesso1Timing {
  std::chrono::milliseconds reopen_pause{200};
  std::chrono::milliseconds ready_pause{4000};
  std::chrono::milliseconds trigger_pause{1500};
  std::chrono::milliseconds reply_pause{200};
  std::chrono::milliseconds hand_info_pause{500};
  // After the start, silence from the bootloader for this long ends the
  // update Aborted.
  std::chrono::milliseconds inactivity_limit = kDfuInactivityLimit;
};

// Checks the path and reads the trailer; throws before anything is sent.
DfuTrailerFile load_tesso1_image(const std::string& firmware_path);

// The protobuf route of a context on the protobuf link: closes the context,
// opens the port again, asks the hand for its information (logged) and hands
// over both halves.
Tesso1Route prepare_protobuf_route(DeviceContext& ctx, uint8_t slave_id, const DfuTesso1Timing& timing = {});

// The pauses of updates started through start_dfu; tests shorten them.
DfuTesso1Timing dfu_tesso1_timing();
void set_dfu_tesso1_timing(const DfuTesso1Timing& timing);

// The first-generation update of a handle's context: the firmware file is
// loaded and checked first (nothing reaches the hand when it is bad), then
// the protobuf route when the context has a protobuf link, else the Modbus
// route. The caller holds the context's lock.
void start_dfu_tesso1_on_context(DeviceContext& ctx, const std::string& firmware_path, DfuStateObserver on_state,
                                 DfuProgressObserver on_progress, uint64_t dfu_param, uint8_t slave_id,
                                 const DfuTesso1Timing& timing);

// Runs the start sequence and returns once the trigger phase is over; the
// transfer goes on in background tasks. Once Starting is reached a failure
// leaves the update Aborted.
void start_dfu_tesso1(const std::string& port_name, DfuTrailerFile image, DfuStateObserver on_state,
                      DfuProgressObserver on_progress, Tesso1Route route, uint64_t dfu_param, uint8_t slave_id,
                      const DfuTesso1Timing& timing = {});

// At most `max` image bytes from `offset`; throws "OTA offset {} exceeds
// image size {}" past the image, or the read's error.
std::vector<uint8_t> read_ota_chunk(const DfuFile& file, uint32_t image_size, uint32_t offset, size_t max);

}  // namespace nimbal
