/*
 * Converts discovery records between the C++ form and the flat C form handed to hosts, and builds
 * and frees C lists of them. Every C string and array here comes from calloc and is released with
 * free in free_detected_device_list, so records built here must be freed by that function. Failed
 * allocation aborts instead of returning NULL. On the way to C, missing values become 0, NULL or
 * the MediumRight SKU. On the way back, a hardware type of 0 is read as unknown.
 */
#include "connect/detected_device.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/text.h"

namespace nimbal {

namespace {

void* checked_calloc(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p == nullptr) std::abort();
  return p;
}

char* c_copy(std::string_view text) {
  // calloc zero-fills, so the byte after the copied text is already the terminator. An empty view
  // still gets a one-byte "" buffer, never NULL.
  auto* out = static_cast<char*>(checked_calloc(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

char* optional_text(const std::optional<std::string>& text) {
  if (!text || has_nul(*text)) return nullptr;
  return c_copy(*text);
}

std::optional<std::string> optional_from_c(const char* text) {
  if (text == nullptr) return std::nullopt;
  return utf8_lossy(text);
}

}  // namespace

CDetectedDevice detected_device_to_c(const DetectedDevice& d) {
  CDetectedDevice c{};
  c.protocol = static_cast<uint8_t>(d.protocol);
  c.port_name = c_copy(has_nul(d.port_name) ? std::string_view{} : std::string_view{d.port_name});
  c.slave_id = d.slave_id;
  c.baudrate = d.baudrate;
  c.data_baudrate = d.data_baudrate;
  // 0 marks a missing hardware type, which is why detected_device_from_c reads 0 back as unknown.
  c.hardware_type = d.hardware_type ? static_cast<uint8_t>(hardware_type_to_c(*d.hardware_type)) : 0;
  // A missing SKU is written as MediumRight, so the C record carries that SKU instead of an absent
  // one.
  c.sku_type = d.sku_type ? static_cast<uint8_t>(*d.sku_type) : static_cast<uint8_t>(SkuType::MediumRight);
  c.serial_number = optional_text(d.serial_number);
  c.firmware_version = optional_text(d.firmware_version);
  return c;
}

DetectedFromC detected_device_from_c(const CDetectedDevice& c) {
  if (c.port_name == nullptr) return {std::nullopt, DetectedRefusal::NullPortName};
  // Refused records are turned away before any field is read, so no string is copied for them.
  if (c.hardware_type > 14) return {std::nullopt, DetectedRefusal::HardwareTypeOutOfRange};
  DetectedDevice d;
  d.protocol = static_cast<ProtocolType>(c.protocol);
  d.port_name = utf8_lossy(c.port_name);
  d.slave_id = c.slave_id;
  d.baudrate = c.baudrate;
  d.data_baudrate = c.data_baudrate;
  // 0 stands for unknown here, not for the protobuf hand.
  if (c.hardware_type != 0) d.hardware_type = hardware_type_from_c(c.hardware_type);
  d.sku_type = sku_type_from_u8(c.sku_type);
  d.serial_number = optional_from_c(c.serial_number);
  d.firmware_version = optional_from_c(c.firmware_version);
  // The refusal field is NullPortName on success as well, so callers must check device first.
  return {std::move(d), DetectedRefusal::NullPortName};
}

CDetectedDeviceList* new_detected_device_list(const std::vector<DetectedDevice>& devices) {
  auto* list = static_cast<CDetectedDeviceList*>(checked_calloc(1, sizeof(CDetectedDeviceList)));
  // For an empty input, calloc's zeroing leaves devices NULL and count 0.
  if (devices.empty()) return list;
  auto* rows = static_cast<CDetectedDevice*>(checked_calloc(devices.size(), sizeof(CDetectedDevice)));
  for (size_t i = 0; i < devices.size(); ++i) rows[i] = detected_device_to_c(devices[i]);
  list->devices = rows;
  list->count = devices.size();
  return list;
}

}  // namespace nimbal

extern "C" NIMBAL_API void free_detected_device_list(CDetectedDeviceList* list) {
  if (list == nullptr) return;
  // Each string field is freed unchecked, since free of NULL does nothing, so an absent serial
  // number or firmware version needs no test.
  if (list->devices != nullptr && list->count != 0) {
    for (size_t i = 0; i < list->count; ++i) {
      std::free(list->devices[i].port_name);
      std::free(list->devices[i].serial_number);
      std::free(list->devices[i].firmware_version);
    }
    std::free(list->devices);
  }
  std::free(list);
}
