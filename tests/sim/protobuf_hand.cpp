/*
 * Simulates a first-generation hand on a PtyDevice. The device thread hands each received chunk to
 * on_bytes, which decodes hand frames, records them and picks one HandAnswer per frame. Answers
 * come first from the script in order, then from the responder if one is set, and otherwise from
 * the model. The model decodes the protobuf message by source address and answers from the hand
 * state and RS-485 settings. Answer parts are queued on the device with their delays, hang-ups run
 * on separate threads that the destructor joins, and everything except the device is guarded by
 * mu_.
 */
#include "sim/protobuf_hand.h"

#include "proto/nimbal_schema.pb.h"

namespace nimbal::sim {

namespace np = ::nimbal_proto;

// The source addresses the model answers; frames from any other source get silence.
constexpr uint8_t kMainBoard = 1;
constexpr uint8_t kApp = 3;

// Serializes the message with libprotobuf and wraps the bytes in a hand frame from source to
// destination.
Bytes envelope_frame(uint8_t source, uint8_t destination, const google::protobuf::Message& envelope) {
  std::string payload = envelope.SerializeAsString();
  return build_hand_frame(source, destination, Bytes(payload.begin(), payload.end()));
}

HandAnswer answer(Bytes bytes, milliseconds after) { return HandAnswer{{AnswerPart{std::move(bytes), after}}}; }

HandAnswer split_answer(const Bytes& bytes, size_t at, milliseconds after, milliseconds gap) {
  // Clamping keeps a split point past the end inside the bytes. For example, 10 bytes with at 4,
  // after 5 ms and gap 20 ms send bytes 0 to 3 at 5 ms and bytes 4 to 9 at 25 ms.
  at = std::min(at, bytes.size());
  return HandAnswer{{AnswerPart{Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at)), after},
                     AnswerPart{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()), after + gap}}};
}

// No parts and no hang-up, so on_bytes queues nothing.
HandAnswer silence() { return HandAnswer{}; }

HandAnswer hang_up_answer(milliseconds after) { return HandAnswer{{}, true, after}; }

// The device's handler calls back into on_bytes, which returns no bytes, so every reply goes
// through device_.send with its own delay instead.
ProtobufHand::ProtobufHand() : device_([this](std::span<const uint8_t> chunk) { return on_bytes(chunk); }) {}

ProtobufHand::~ProtobufHand() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Hang-up threads are joined outside the lock before the body ends, and so before the device
    // they call into is destroyed.
    threads.swap(hang_ups_);
  }
  for (auto& t : threads) t.join();
}

void ProtobufHand::script(std::vector<HandAnswer> answers) {
  std::lock_guard lk(mu_);
  // Appends rather than replaces, so answers not yet used stay first in line.
  for (auto& a : answers) script_.push_back(std::move(a));
}

void ProtobufHand::set_responder(Responder responder) {
  std::lock_guard lk(mu_);
  responder_ = std::move(responder);
}

ProtobufHand::Rs485 ProtobufHand::rs485() const {
  std::lock_guard lk(mu_);
  return rs485_;
}

void ProtobufHand::set_rs485(Rs485 settings) {
  std::lock_guard lk(mu_);
  rs485_ = settings;
}

FirstGenHandState ProtobufHand::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void ProtobufHand::set_state(FirstGenHandState state) {
  std::lock_guard lk(mu_);
  state_ = std::move(state);
}

std::vector<HandFrame> ProtobufHand::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void ProtobufHand::clear_requests() {
  {
    std::lock_guard lk(mu_);
    requests_.clear();
  }
  device_.clear_received();
}

bool ProtobufHand::wait_requests(size_t count, milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts whole request frames rather than bytes, and is woken by on_bytes after each chunk's
  // frames are recorded.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= count; });
}

size_t ProtobufHand::bad_frames() const {
  std::lock_guard lk(mu_);
  return reader_.bad_frames();
}

size_t ProtobufHand::skipped_bytes() const {
  std::lock_guard lk(mu_);
  return reader_.skipped_bytes();
}

// Runs on the device's thread for every chunk received.
Bytes ProtobufHand::on_bytes(std::span<const uint8_t> chunk) {
  std::vector<HandAnswer> answers;
  {
    std::lock_guard lk(mu_);
    reader_.append(chunk);
    // One chunk may complete several frames, or none while a frame is still partial; each
    // completed frame gets exactly one answer, chosen under the lock.
    while (auto frame = reader_.next()) {
      requests_.push_back(*frame);
      answers.push_back(answer_for(*frame));
    }
  }
  // Waiters are notified and answers queued after the lock is released, so device calls never run
  // while mu_ is held.
  cv_.notify_all();
  for (HandAnswer& a : answers) {
    for (AnswerPart& part : a.parts) device_.send(std::move(part.bytes), part.after);
    if (a.hang_up) hang_up_later(a.hang_up_after);
  }
  return {};
}

HandAnswer ProtobufHand::answer_for(const HandFrame& request) {
  // Script entries are moved out and never reused; next_answer_ keeps its place while later script
  // calls extend the vector.
  if (next_answer_ < script_.size()) return std::move(script_[next_answer_++]);
  if (responder_) return responder_(request);
  return model_answer(request);
}

HandAnswer ProtobufHand::model_answer(const HandFrame& request) {
  if (request.source == kApp) {
    np::UAppToMtr message;
    if (!message.ParseFromArray(request.payload.data(), static_cast<int>(request.payload.size()))) return silence();
    // Source and destination are swapped, so the reply goes back to the app; a payload that does
    // not parse, or no reply from answer_app, means silence.
    if (auto reply = answer_app(state_, message)) return answer(envelope_frame(request.destination, request.source, *reply));
    return silence();
  }
  if (request.source != kMainBoard) return silence();
  np::UMainToMtr message;
  if (!message.ParseFromArray(request.payload.data(), static_cast<int>(request.payload.size()))) return silence();
  // A configuration in the message is applied before a query in the same message is answered, so
  // the reply shows the new values.
  if (message.has_rs485_cfg()) {
    rs485_.id = message.rs485_cfg().id();
    rs485_.baudrate = message.rs485_cfg().baudrate();
  }
  if (message.has_rs485_cfg_req()) {
    np::UMtrToMain reply;
    reply.mutable_rs485_cfg_resp()->set_id(rs485_.id);
    reply.mutable_rs485_cfg_resp()->set_baudrate(rs485_.baudrate);
    return answer(envelope_frame(request.destination, request.source, reply));
  }
  // Main-board messages without a configuration query are answered by answer_main from the same
  // hand state.
  if (auto reply = answer_main(state_, message)) return answer(envelope_frame(request.destination, request.source, *reply));
  return silence();
}

// Hangs up from a thread of its own: the device's thread is the one that
// carries a hang-up out, so it cannot wait for one.
void ProtobufHand::hang_up_later(milliseconds after) {
  std::lock_guard lk(mu_);
  hang_ups_.emplace_back([this, after] {
    std::this_thread::sleep_for(after);
    // Waits up to five seconds for queued parts to go out, so the answer's parts normally precede
    // the hang-up.
    device_.wait_sent(std::chrono::seconds(5));
    device_.hang_up();
  });
}

}  // namespace nimbal::sim
