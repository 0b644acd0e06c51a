/*
 * Adapts a shared serial stream to the RtuTransport contract; each call goes through stream(),
 * which throws once close() has dropped this share, and stream outcomes become the contract's
 * return values or errors.
 */
#include "device/serial_rtu_transport.h"

#include "foundation/error.h"

namespace nimbal {

const SerialStream& SerialRtuTransport::stream() const {
  if (!stream_) fail("serial port closed");
  return *stream_;
}

void SerialRtuTransport::discard_input() {
  stream().discard_pending();
}

bool SerialRtuTransport::write_all(std::span<const uint8_t> bytes, SteadyTime deadline) {
  const SerialStream& s = stream();
  try {
    s.write_all(bytes, deadline);
    return true;
  } catch (const Error&) {
    // A write error after the deadline counts as the contract's time-out.
    if (SerialClock::now() >= deadline) return false;  // the time limit, not a link failure
    throw;
  }
}

size_t SerialRtuTransport::read_some(std::span<uint8_t> buf, SteadyTime deadline) {
  ReadResult r = stream().read(buf, deadline);
  switch (r.outcome) {
    case ReadOutcome::Data: return r.count;
    case ReadOutcome::TimedOut: return 0;
    // A hang-up reaches the client as an Error, not as 0.
    case ReadOutcome::EndOfStream: fail("serial port closed by the device");
    case ReadOutcome::Cancelled: break;
  }
  fail("serial read cancelled");
}

}  // namespace nimbal
