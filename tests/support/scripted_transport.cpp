/*
 * Implements the scripted transport against a State held by shared_ptr, so a test can keep
 * inspecting and steering it after handing the transport away; every method locks State::mu. A
 * write records its bytes and queues the next scripted reply as input. Later reads hand that input
 * out, chunk by chunk, until it runs dry.
 */
#include "support/scripted_transport.h"

#include <algorithm>

#include "foundation/error.h"

namespace nimbal::testing {

void ScriptedTransport::discard_input() {
  std::lock_guard lock(state_->mu);
  state_->input.clear();
  ++state_->discards;
}

bool ScriptedTransport::write_all(std::span<const uint8_t> bytes, SteadyTime) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) throw Error("transport closed");
  // A set write error is thrown by every write until cleared, and the failed write is not
  // recorded.
  if (state_->write_error) throw Error(*state_->write_error);
  state_->written.emplace_back(bytes.begin(), bytes.end());
  if (!state_->replies.empty()) {
    ScriptedReply r = std::move(state_->replies.front());
    state_->replies.pop_front();
    state_->input.insert(state_->input.end(), r.bytes.begin(), r.bytes.end());
    // The reply's chunk and read error replace the previous ones even when this reply sets none.
    state_->chunk = r.chunk;
    state_->read_error = r.read_error;
  }
  return true;
}

size_t ScriptedTransport::read_some(std::span<uint8_t> buf, SteadyTime deadline) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) throw Error("transport closed");
  ++state_->reads;
  state_->read_deadlines.push_back(deadline);
  const SteadyTime now = std::chrono::steady_clock::now();
  if (now >= deadline) ++state_->reads_past_deadline;
  if (!state_->late.empty()) {
    // Late bytes go ahead of input already waiting and are delivered once.
    state_->input.insert(state_->input.begin(), state_->late.begin(), state_->late.end());
    state_->late.clear();
  }
  // While noisy, each read before noise_ends adds one 0xFF, so input never runs dry until then.
  if (state_->noisy && now < state_->noise_ends) state_->input.push_back(0xFF);
  if (state_->input.empty()) {
    // The read error comes only once input is exhausted, and it stays set, so every later empty
    // read throws it again.
    if (state_->read_error) throw Error(*state_->read_error);
    return 0;  // nothing more will come: the deadline passes
  }
  size_t n = std::min(buf.size(), state_->input.size());
  // chunk 0 means no limit; e.g. 8 waiting bytes with chunk 3 come out as 3, 3, 2.
  if (state_->chunk) n = std::min(n, state_->chunk);
  std::copy_n(state_->input.begin(), n, buf.begin());
  state_->input.erase(state_->input.begin(), state_->input.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void ScriptedTransport::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

}  // namespace nimbal::testing
