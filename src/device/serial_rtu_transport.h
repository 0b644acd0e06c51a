// The Modbus RTU client's byte transport on an open serial stream.
#pragma once

#include "device/rtu_transport.h"
#include "links/serial_port.h"

namespace nimbal {

class SerialRtuTransport : public RtuTransport {
 public:
  explicit SerialRtuTransport(SerialStreamPtr stream) : stream_(std::move(stream)) {}

  void discard_input() override;
  bool write_all(std::span<const uint8_t> bytes, SteadyTime deadline) override;
  size_t read_some(std::span<uint8_t> buf, SteadyTime deadline) override;
  // Gives up this share of the stream; the port closes with the last share.
  void close() override { stream_.reset(); }

 private:
  const SerialStream& stream() const;
  SerialStreamPtr stream_;
};

}  // namespace nimbal
