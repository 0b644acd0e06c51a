// A simulated first-generation hand on the pseudo-terminal rig. It reads hand
// frames with its own codec (sim/hand_frames.h) and answers each request
// frame with the next scripted answer: envelopes serialized by libprotobuf,
// raw bytes, parts sent after given delays, silence or a hang-up. Without
// a scripted answer it acts as a first-generation hand: it takes and answers
// the requests of the main board and of the app from one hand state
// (sim/first_gen_hand.h) and its RS-485 settings, and stays silent to
// anything else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "sim/first_gen_hand.h"
#include "sim/hand_frames.h"
#include "sim/pty_device.h"

namespace nimbal::sim {

// One part of an answer, sent `after` the request frame arrived.
struct AnswerPart {
  Bytes bytes;
  milliseconds after{0};
};

struct HandAnswer {
  std::vector<AnswerPart> parts;  // none: silence
  bool hang_up = false;             // hang up once the parts are out
  milliseconds hang_up_after{0};    // after the request, at the earliest
};

// A frame holding the envelope as libprotobuf serializes it.
Bytes envelope_frame(uint8_t source, uint8_t destination, const google::protobuf::Message& envelope);

HandAnswer answer(Bytes bytes, milliseconds after = milliseconds(0));
// The bytes in two parts: [0, at) after `after`, the rest `gap` later.
HandAnswer split_answer(const Bytes& bytes, size_t at, milliseconds after, milliseconds gap);
HandAnswer silence();
HandAnswer hang_up_answer(milliseconds after = milliseconds(0));

class ProtobufHand {
 public:
  using Responder = std::function<HandAnswer(const HandFrame& request)>;

  struct Rs485 {
    uint32_t id = 10;
    uint32_t baudrate = 115200;
  };

  ProtobufHand();
  ~ProtobufHand();
  ProtobufHand(const ProtobufHand&) = delete;
  ProtobufHand& operator=(const ProtobufHand&) = delete;

  // The port path to open.
  const std::string& path() const { return device_.path(); }

  // Answers for the next request frames, in order (appended to what is left).
  void script(std::vector<HandAnswer> answers);
  // Answers requests once the script is used up (replaces the RS-485 model).
  void set_responder(Responder responder);

  // The RS-485 model's settings.
  Rs485 rs485() const;
  void set_rs485(Rs485 settings);

  // The hand state the model answers from.
  FirstGenHandState state() const;
  void set_state(FirstGenHandState state);

  // Request frames read so far, and every byte received.
  std::vector<HandFrame> requests() const;
  bool wait_requests(size_t count, milliseconds timeout) const;
  // Forgets the request frames and the bytes received so far.
  void clear_requests();
  Bytes received() const { return device_.received(); }
  // Frames with a wrong CRC, and bytes outside any frame.
  size_t bad_frames() const;
  size_t skipped_bytes() const;

  // Sends bytes unasked.
  void send(Bytes bytes, milliseconds delay = milliseconds(0)) { device_.send(std::move(bytes), delay); }
  // True once every queued answer part went out.
  bool wait_sent(milliseconds timeout) const { return device_.wait_sent(timeout); }
  void hang_up() { device_.hang_up(); }

  PtyDevice& device() { return device_; }

 private:
  Bytes on_bytes(std::span<const uint8_t> chunk);
  HandAnswer answer_for(const HandFrame& request);
  HandAnswer model_answer(const HandFrame& request);
  void hang_up_later(milliseconds after);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  HandFrameReader reader_;
  std::vector<HandFrame> requests_;
  std::vector<HandAnswer> script_;
  size_t next_answer_ = 0;
  Responder responder_;
  Rs485 rs485_;
  FirstGenHandState state_;
  std::vector<std::thread> hang_ups_;
  PtyDevice device_;  // last: its thread stops before the rest goes
};

}  // namespace nimbal::sim
