/*
 * Routes frames on a simulated bus: transmit records a host frame, wakes wait_transmitted, and
 * hands the frame to each node whose masked identifier matches; the nodes' answers go through emit
 * to every attached listener. Callbacks are copied out as shared_ptr under the lock and called
 * after it is released, so they may themselves transmit, attach or remove nodes.
 */
#include "sim/sim_can_bus.h"

namespace nimbal::sim {

int SimCanBus::add_node(uint32_t match, uint32_t mask, Node node) {
  std::lock_guard lk(mu_);
  int h = next_handle_++;
  // The match is stored pre-masked: match 0x123 with mask 0x7F0 becomes 0x120, so ids 0x120 to
  // 0x12F reach the node.
  nodes_[h] = NodeEntry{match & mask, mask, std::make_shared<Node>(std::move(node))};
  return h;
}

void SimCanBus::remove_node(int handle) {
  std::lock_guard lk(mu_);
  nodes_.erase(handle);
}

int SimCanBus::attach(Listener listener) {
  std::lock_guard lk(mu_);
  int h = next_handle_++;
  listeners_[h] = std::make_shared<Listener>(std::move(listener));
  return h;
}

void SimCanBus::detach(int handle) {
  std::lock_guard lk(mu_);
  listeners_.erase(handle);
}

void SimCanBus::transmit(const SimCanFrame& frame) {
  std::vector<std::shared_ptr<Node>> targets;
  {
    std::lock_guard lk(mu_);
    transmitted_.push_back(frame);
    cv_.notify_all();
    for (const auto& [h, n] : nodes_) {
      if ((frame.id & n.mask) == n.match) targets.push_back(n.node);
    }
  }
  for (const auto& node : targets) {
    for (const auto& answer : (*node)(frame)) emit(answer);
  }
}

void SimCanBus::emit(const SimCanFrame& frame) {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lk(mu_);
    for (const auto& [h, l] : listeners_) ls.push_back(l);
  }
  for (const auto& l : ls) (*l)(frame);
}

std::vector<SimCanFrame> SimCanBus::transmitted() const {
  std::lock_guard lk(mu_);
  return transmitted_;
}

void SimCanBus::clear_transmitted() {
  std::lock_guard lk(mu_);
  transmitted_.clear();
}

bool SimCanBus::wait_transmitted(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return transmitted_.size() >= count; });
}

}  // namespace nimbal::sim
