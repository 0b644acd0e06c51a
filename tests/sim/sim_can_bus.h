// A small simulated CAN bus: nodes answer frames by identifier, listeners
// (the simulated adapters) see every frame the nodes put on the bus.
// Simulated hands attach their CAN protocol here as nodes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbal::sim {

struct SimCanFrame {
  uint32_t id = 0;
  std::vector<uint8_t> data;
  bool fd = false;
  bool extended = false;

  friend bool operator==(const SimCanFrame&, const SimCanFrame&) = default;
};

class SimCanBus {
 public:
  // A node's answer to one frame addressed to it: any number of frames.
  using Node = std::function<std::vector<SimCanFrame>(const SimCanFrame& request)>;
  using Listener = std::function<void(const SimCanFrame& frame)>;

  // The node receives the frames whose identifier, masked, equals `match`.
  int add_node(uint32_t match, uint32_t mask, Node node);
  int add_node(uint32_t id, Node node) { return add_node(id, 0xFFFFFFFFu, std::move(node)); }
  void remove_node(int handle);

  int attach(Listener listener);
  void detach(int handle);

  // A frame sent by the host's side: recorded, handed to every matching node
  // in the order they were added, and their answers put on the bus.
  void transmit(const SimCanFrame& frame);
  // A frame put on the bus by a node or another device: every listener sees it.
  void emit(const SimCanFrame& frame);

  // The frames the host's side transmitted, in order.
  std::vector<SimCanFrame> transmitted() const;
  void clear_transmitted();
  bool wait_transmitted(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct NodeEntry {
    uint32_t match;
    uint32_t mask;
    std::shared_ptr<Node> node;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int next_handle_ = 1;
  std::map<int, NodeEntry> nodes_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  std::vector<SimCanFrame> transmitted_;
};

}  // namespace nimbal::sim
