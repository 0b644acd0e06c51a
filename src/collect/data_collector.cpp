/*
 * Builds a shared collector from its config, device context and buffers. It seeds both frequency
 * cells from the config and sets the per-queue item limits; `running` starts false.
 */
#include "collect/data_collector.h"

#include <utility>

namespace nimbal {

std::shared_ptr<DataCollector> new_data_collector(const DataCollectorConfig& config, SharedContext device,
                                                  CollectorBufferSet buffers, size_t max_motor_items,
                                                  size_t max_sensor_items) {
  auto c = std::make_shared<DataCollector>();
  c->buffers = std::move(buffers);
  c->config = config;
  c->device = std::move(device);
  c->touch_frequency_cell.store(config.touch_frequency);
  c->motor_frequency_cell.store(config.motor_frequency);
  c->max_motor_items = max_motor_items;
  c->max_sensor_items = max_sensor_items;
  return c;
}

}  // namespace nimbal
