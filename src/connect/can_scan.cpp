#include "connect/can_scan.h"

#include <chrono>
#include <exception>
#include <string>

#include <fmt/ranges.h>

#include "foundation/can_registry.h"
#include "foundation/enums.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/device_info.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceScanner;

template <typename T>
struct ProbeOutcome {
  std::optional<T> value;
  bool timed_out = false;
  std::string error;  // message and causes, when neither value nor timed_out
};

// Runs one probe on the calling thread. The host's CAN callbacks are plain
// synchronous calls the library never waits within, so a probe over them
// finishes without waiting and is taken whatever the limit. Over an adapter
// the library waits for the reply itself: a probe that took longer than the
// limit counts as timed out and its result is dropped.
template <typename T, typename Probe>
ProbeOutcome<T> run_probe(Probe&& probe, uint64_t timeout_ms) {
  const bool library_waits = current_can_owner() != CanOwner::External;
  const auto start = std::chrono::steady_clock::now();
  ProbeOutcome<T> out;
  try {
    out.value = probe();
  } catch (const std::exception& e) {
    out.error = error_chain(e);
  }
  if (library_waits) {
    const auto elapsed_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    // elapsed > timeout_ms, without overflowing for huge limits
    if (elapsed_ns > 0 && (elapsed_ns - 1) / 1'000'000 >= timeout_ms) {
      out.value.reset();
      out.timed_out = true;
    }
  }
  return out;
}

}  // namespace

std::optional<uint8_t> scan_can_ids(std::optional<std::vector<uint8_t>> candidate_ids,
                                    std::optional<uint64_t> timeout_ms) {
  const std::vector<uint8_t> ids = candidate_ids ? std::move(*candidate_ids) : std::vector<uint8_t>{1, 2};
  const uint64_t limit = timeout_ms.value_or(kDefaultScanTimeoutMs);
  log_info(kTarget, "扫描 CAN 设备，候选 ID: {}", ids);
  for (uint8_t id : ids) {
    if (id > kMaxCan2SlaveId) {
      log_debug(kTarget, "设备 ID {} 超出 CAN 2.0 的 ID 范围 (0-15)，跳过", id);
      continue;
    }
    log_debug(kTarget, "尝试设备 ID {}...", id);
    auto out = run_probe<std::vector<uint8_t>>([&] { return ops::get_can_params(id, CanParamAddress::SkuType); },
                                               limit);
    if (out.value) {
      log_info(kTarget, "✅ 找到设备 ID {}, SkuType: {::02X}", id, *out.value);
      return id;
    }
    if (out.timed_out) {
      log_debug(kTarget, "设备 ID {} 超时", id);
    } else {
      log_debug(kTarget, "设备 ID {} 错误: {}", id, out.error);
    }
  }
  log_debug(kTarget, "未找到任何 CAN 设备");
  return std::nullopt;
}

std::optional<uint8_t> scan_canfd_ids(DeviceContext& ctx, std::optional<std::vector<uint8_t>> candidate_ids,
                                      std::optional<uint64_t> timeout_ms) {
  const std::vector<uint8_t> ids = candidate_ids ? std::move(*candidate_ids) : std::vector<uint8_t>{126, 127};
  const uint64_t limit = timeout_ms.value_or(kDefaultScanTimeoutMs);
  log_info(kTarget, "扫描 CANFD 设备，候选 ID: {}", ids);
  for (uint8_t id : ids) {
    log_debug(kTarget, "尝试设备 ID 0x{:02X}...", id);
    auto out = run_probe<SkuType>([&] { return ops::get_sku_type(ctx, id); }, limit);
    if (out.value) {
      log_info(kTarget, "✅ 找到 CANFD 设备 ID 0x{:02X}, SkuType: {}", id, *out.value);
      return id;
    }
    if (out.timed_out) {
      log_debug(kTarget, "设备 ID 0x{:02X} 超时", id);
    } else {
      log_debug(kTarget, "设备 ID 0x{:02X} 错误: {}", id, out.error);
    }
  }
  log_debug(kTarget, "未找到任何 CANFD 设备");
  return std::nullopt;
}

}  // namespace nimbal
