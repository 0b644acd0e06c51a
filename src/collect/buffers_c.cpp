// The host's functions over the ring buffers. None touches a device or logs.
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "collect/buffer_handles.h"
#include "foundation/c_guard.h"
#include "qz_nimbal_sdk.h"

namespace {

using nimbal::c_guard;
using nimbal::c_guard_void;

// A new handle with `capacity` slots reserved per queue; NULL when the room
// cannot be had (nothing is left allocated).
template <typename Handle>
Handle* new_buffer(size_t capacity) noexcept {
  // c_guard returns null if construction throws. Otherwise the new handle holds the first shared
  // reference to freshly made queues of the handle's element type.
  return c_guard(static_cast<Handle*>(nullptr), [&] {
    using Queues = typename decltype(Handle::queues)::element_type;
    return new Handle{std::make_shared<Queues>(capacity)};
  });
}

template <typename Handle>
void free_buffer(Handle* buffer) noexcept {
  delete buffer;  // the queues live on while a collector still holds them
}

template <typename Handle>
void clear_buffer(Handle* buffer) noexcept {
  // Clearing empties the shared queues themselves, so every collector that holds the same queues
  // sees them emptied as well.
  if (buffer != nullptr) c_guard_void([&] { buffer->queues->clear(); });
}

template <typename Handle>
size_t single_len(const Handle* buffer) noexcept {
  if (buffer == nullptr) return 0;
  // Only the single-queue kinds use this, so index 0 is their only queue. A null handle and a
  // caught failure both give 0, which can't be told apart from an empty buffer.
  return c_guard(size_t{0}, [&] { return buffer->queues->lengths()[0]; });
}

// Per-thread room that items are taken into before they are copied out; kept
// between pops so a steady poller does not allocate (and fault in) each time.
template <typename Item, size_t N>
std::array<std::vector<Item>, N>& scratch() {
  // Each item type and queue count gets its own room per thread. pop_queue always uses the
  // one-vector instance, and pop_each uses the N-vector one.
  thread_local std::array<std::vector<Item>, N> room;
  return room;
}

// Pop of every queue: queue i yields at most max_counts[i] items into out[i]
// (nothing for a NULL out[i] or a 0 maximum); the rest stay queued.
template <typename Handle, typename Out, typename Convert>
int32_t pop_each(Handle* buffer, Out* const* out, const size_t* max_counts, size_t* out_counts,
                 Convert convert) noexcept {
  // Any null argument returns -1 before the queues are touched.
  if (buffer == nullptr || out == nullptr || max_counts == nullptr || out_counts == nullptr) return -1;
  return c_guard(int32_t{-1}, [&] {
    using Queues = typename decltype(Handle::queues)::element_type;
    constexpr size_t N = Queues::kQueues;
    std::array<size_t, N> want{};
    // A null destination asks for 0 items, so that queue keeps its contents.
    for (size_t i = 0; i < N; ++i) want[i] = out[i] == nullptr ? 0 : max_counts[i];
    std::array<std::vector<typename Queues::Item>, N>& got = scratch<typename Queues::Item, N>();
    // All queues are taken in one call on the shared queue set.
    buffer->queues->take(want, got);
    for (size_t i = 0; i < N; ++i) {
      // Each out[i] must have room for max_counts[i] converted items.
      for (size_t k = 0; k < got[i].size(); ++k) out[i][k] = convert(got[i][k]);
      // The count is written for every queue, including those that were not asked for anything.
      out_counts[i] = got[i].size();
    }
    return int32_t{0};
  });
}

// Pop of one queue (index below the queue count, checked by the caller).
template <typename Handle, typename Out, typename Convert>
int32_t pop_queue(Handle* buffer, size_t index, Out* out, size_t max_count, size_t* out_count,
                  Convert convert) noexcept {
  return c_guard(int32_t{-1}, [&] {
    // Slot 0 of the one-vector room is shared by every single-queue pop of this item type on the
    // calling thread.
    std::vector<typename decltype(Handle::queues)::element_type::Item>& got =
        scratch<typename decltype(Handle::queues)::element_type::Item, 1>()[0];
    buffer->queues->take_one(index, max_count, got);
    // out must hold max_count converted items. The handle and out are not checked here, so the
    // caller checks them first.
    for (size_t k = 0; k < got.size(); ++k) out[k] = convert(got[k]);
    *out_count = got.size();
    return int32_t{0};
  });
}

template <typename T>
T same(const T& v) {
  return v;
}

}  // namespace

extern "C" {

// ---- motor ----

NIMBAL_API MotorBuffer* motor_buffer_new(size_t capacity) { return new_buffer<MotorBuffer>(capacity); }
NIMBAL_API void motor_buffer_free(MotorBuffer* buffer) { free_buffer(buffer); }
NIMBAL_API void motor_buffer_clear(MotorBuffer* buffer) { clear_buffer(buffer); }
NIMBAL_API size_t motor_buffer_len(const MotorBuffer* buffer) { return single_len(buffer); }

NIMBAL_API int32_t motor_buffer_is_empty(const MotorBuffer* buffer) {
  // Three results: -1 for a null handle or a caught failure, 1 when empty, 0 otherwise. A caller
  // that treats it as a boolean would read -1 as empty.
  if (buffer == nullptr) return -1;
  return c_guard(int32_t{-1}, [&] { return buffer->queues->lengths()[0] == 0 ? int32_t{1} : int32_t{0}; });
}

NIMBAL_API int32_t motor_buffer_pop_all(MotorBuffer* buffer, CMotorStatusData* out, size_t max_count,
                                        size_t* out_count) {
  // A zero max_count is an error here, whereas the array-pressure pop returns 0 for it.
  if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0) return -1;
  return pop_queue(buffer, 0, out, max_count, out_count, nimbal::motor_status_to_c_data);
}

// ---- touch ----

NIMBAL_API TouchBuffer* touch_buffer_new(size_t capacity) { return new_buffer<TouchBuffer>(capacity); }
NIMBAL_API void touch_buffer_free(TouchBuffer* buffer) { free_buffer(buffer); }
NIMBAL_API void touch_buffer_clear(TouchBuffer* buffer) { clear_buffer(buffer); }

NIMBAL_API int32_t touch_buffer_len_all(const TouchBuffer* buffer, size_t out_lengths[5]) {
  // Copies one length per touch queue, so out_lengths must hold that many entries (five as
  // declared).
  if (buffer == nullptr || out_lengths == nullptr) return -1;
  return c_guard(int32_t{-1}, [&] {
    const auto lengths = buffer->queues->lengths();
    std::copy(lengths.begin(), lengths.end(), out_lengths);
    return int32_t{0};
  });
}

NIMBAL_API int32_t touch_buffer_pop_all(TouchBuffer* buffer, CTouchFingerItem* const out[5],
                                        const size_t max_counts[5], size_t out_counts[5]) {
  // pop_each does all the null checks. A finger with a null destination is left queued.
  return pop_each(buffer, out, max_counts, out_counts, nimbal::touch_item_to_c_data);
}

NIMBAL_API int32_t touch_buffer_pop_finger(TouchBuffer* buffer, size_t finger, CTouchFingerItem* out,
                                           size_t max_count, size_t* out_count) {
  // The finger bound is checked here because pop_queue trusts its index.
  if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0 ||
      finger >= nimbal::TouchQueues::kQueues) {
    return -1;
  }
  return pop_queue(buffer, finger, out, max_count, out_count, nimbal::touch_item_to_c_data);
}

// ---- pressure summary ----

NIMBAL_API PressureSummaryBuffer* pressure_summary_buffer_new(size_t capacity) {
  return new_buffer<PressureSummaryBuffer>(capacity);
}
NIMBAL_API void pressure_summary_buffer_free(PressureSummaryBuffer* buffer) { free_buffer(buffer); }
NIMBAL_API void pressure_summary_buffer_clear(PressureSummaryBuffer* buffer) { clear_buffer(buffer); }

NIMBAL_API int32_t pressure_summary_buffer_pop_all(PressureSummaryBuffer* buffer, uint16_t* const out[6],
                                                   const size_t max_counts[6], size_t out_counts[6]) {
  // Six channels, copied out unchanged.
  return pop_each(buffer, out, max_counts, out_counts, same<uint16_t>);
}

NIMBAL_API int32_t pressure_summary_buffer_pop_finger(PressureSummaryBuffer* buffer, size_t channel, uint16_t* out,
                                                      size_t max_count, size_t* out_count) {
  if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0 ||
      channel >= nimbal::PressureSummaryQueues::kQueues) {
    return -1;
  }
  // The channel bound is checked here because pop_queue trusts its index.
  return pop_queue(buffer, channel, out, max_count, out_count, same<uint16_t>);
}

// ---- pressure detailed ----

NIMBAL_API PressureDetailedBuffer* pressure_detailed_buffer_new(size_t capacity) {
  return new_buffer<PressureDetailedBuffer>(capacity);
}
NIMBAL_API void pressure_detailed_buffer_free(PressureDetailedBuffer* buffer) { free_buffer(buffer); }
NIMBAL_API void pressure_detailed_buffer_clear(PressureDetailedBuffer* buffer) { clear_buffer(buffer); }

NIMBAL_API int32_t pressure_detailed_buffer_pop_all(PressureDetailedBuffer* buffer,
                                                    CPressureDetailedItem* const out[6], const size_t max_counts[6],
                                                    size_t out_counts[6]) {
  // Detailed items are stored as host records already, so they are copied out unchanged.
  return pop_each(buffer, out, max_counts, out_counts, same<CPressureDetailedItem>);
}

NIMBAL_API int32_t pressure_detailed_buffer_pop_finger(PressureDetailedBuffer* buffer, size_t channel,
                                                       CPressureDetailedItem* out, size_t max_count,
                                                       size_t* out_count) {
  if (buffer == nullptr || out == nullptr || out_count == nullptr || max_count == 0 ||
      channel >= nimbal::PressureDetailedQueues::kQueues) {
    return -1;
  }
  // Same checks as the summary pop, over the detailed queues.
  return pop_queue(buffer, channel, out, max_count, out_count, same<CPressureDetailedItem>);
}

// ---- array pressure ----

NIMBAL_API ArrayPressureBuffer* array_pressure_touch_buffer_new(size_t capacity) {
  return new_buffer<ArrayPressureBuffer>(capacity);
}
NIMBAL_API void array_pressure_touch_buffer_free(ArrayPressureBuffer* buffer) { free_buffer(buffer); }
NIMBAL_API void array_pressure_touch_buffer_clear(ArrayPressureBuffer* buffer) { clear_buffer(buffer); }
// Single-queue kind, so the length is the length of queue 0.
NIMBAL_API size_t array_pressure_touch_buffer_len(const ArrayPressureBuffer* buffer) { return single_len(buffer); }

NIMBAL_API int32_t array_pressure_touch_buffer_pop_all(ArrayPressureBuffer* buffer, CArrayPressureTouchData* out,
                                                       size_t max_count) {
  if (buffer == nullptr || out == nullptr) return -1;
  // Returns the number popped instead of a status, so a zero request answers 0 before the queues
  // are touched.
  if (max_count == 0) return 0;
  size_t n = 0;  // the count must fit the result
  // Capping the request at INT32_MAX keeps the popped count representable in the int32_t result.
  // For example, a max_count of 3,000,000,000 pops at most 2,147,483,647 items.
  const int32_t rc = pop_queue(buffer, 0, out, std::min<size_t>(max_count, INT32_MAX), &n,
                               nimbal::array_pressure_to_c_data);
  // A negative value means failure; anything else is the number of records written.
  return rc < 0 ? rc : static_cast<int32_t>(n);
}

}  // extern "C"
