// The ring-buffer kinds and the opaque handles handed to the host. A handle
// holds one shared reference to its queues; every collector that fills them
// holds another, so the queues outlive a released handle while in use.
#pragma once

#include <cstdint>
#include <memory>

#include "collect/buffer_items.h"
#include "collect/queue_set.h"

namespace nimbal {

using MotorQueues = QueueSet<MotorItem, 1>;
using TouchQueues = QueueSet<ops::TouchFingerItem, ops::kTouchFingers>;
using PressureSummaryQueues = QueueSet<uint16_t, kPressureChannels>;
using PressureDetailedQueues = QueueSet<CPressureDetailedItem, kPressureChannels>;
using ArrayPressureQueues = QueueSet<ArrayPressureItem, 1>;

}  // namespace nimbal

struct MotorBuffer {
  std::shared_ptr<nimbal::MotorQueues> queues;
};
struct TouchBuffer {
  std::shared_ptr<nimbal::TouchQueues> queues;
};
struct PressureSummaryBuffer {
  std::shared_ptr<nimbal::PressureSummaryQueues> queues;
};
struct PressureDetailedBuffer {
  std::shared_ptr<nimbal::PressureDetailedQueues> queues;
};
struct ArrayPressureBuffer {
  std::shared_ptr<nimbal::ArrayPressureQueues> queues;
};
