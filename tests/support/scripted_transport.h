// An in-memory RtuTransport for client tests: records what was written and
// answers each write with the next scripted reply.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/rtu_transport.h"

namespace nimbal::testing {

struct ScriptedReply {
  ScriptedReply(std::vector<uint8_t> b = {}, size_t c = 0, std::optional<std::string> e = {})
      : bytes(std::move(b)), chunk(c), read_error(std::move(e)) {}
  std::vector<uint8_t> bytes;             // what the far end sends back (empty: silence)
  size_t chunk = 0;                       // bytes per read_some (0: all at once)
  std::optional<std::string> read_error;  // read_some throws this after the bytes
};

class ScriptedTransport : public RtuTransport {
 public:
  struct State {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> written;
    std::deque<ScriptedReply> replies;
    std::vector<uint8_t> input;  // bytes waiting to be read
    // Bytes that arrive during the next wait for input, ahead of anything
    // answered later (a late reply to an abandoned request).
    std::vector<uint8_t> late;
    int reads = 0;  // read_some calls
    std::vector<SteadyTime> read_deadlines;  // the deadline of each, in order
    int reads_past_deadline = 0;  // read_some calls made once their deadline had passed
    bool noisy = false;  // every read finds one more 0xFF byte, until noise_ends
    SteadyTime noise_ends = SteadyTime::max();
    size_t chunk = 0;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    int discards = 0;
    bool closed = false;
  };

  ScriptedTransport() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state() const { return state_; }

  void discard_input() override;
  bool write_all(std::span<const uint8_t> bytes, SteadyTime deadline) override;
  size_t read_some(std::span<uint8_t> buf, SteadyTime deadline) override;
  void close() override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nimbal::testing
