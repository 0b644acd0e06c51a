/*
 * Encodes and decodes the CAN packet: header; a length byte holding the 7-bit data length, with
 * selector bit 0 in bit 7; a flag byte whose bits 3-4 hold selector bits 1-2; four identifier
 * bytes, the top one carrying id_flag in bit 7; the data; and the footer. It also builds the fixed
 * 22-byte configuration packet.
 */
#include "links/zqwl/zqwl_frame.h"

#include "links/zqwl/zqwl_error.h"

namespace nimbal {

std::vector<uint8_t> build_zqwl_frame(const ZqwlFrame& f) {
  const size_t dlc = f.data.size();
  // The length byte is checked against the heartbeat markers. When selector bit 0 is set, length
  // 126 gives 0xFE and length 127 gives 0xFF, so both are rejected.
  const uint8_t byte1 = static_cast<uint8_t>((dlc & 0x7F) | ((f.selector & 0x01) << 7));
  if (dlc > kZqwlMaxData || byte1 == 0xFE || byte1 == 0xFF) throw ZqwlError::invalid_frame_length(dlc);

  std::vector<uint8_t> out;
  out.reserve(dlc + kZqwlFrameOverhead);
  out.push_back(kZqwlHeader);
  out.push_back(byte1);
  out.push_back(static_cast<uint8_t>((f.fd_flag ? 0x01 : 0) | (f.flag_bit1 ? 0x02 : 0) | (f.extended ? 0x04 : 0) |
                                     (((f.selector >> 1) & 0x03) << 3) | (f.flag_bit6 ? 0x40 : 0)));
  // Only identifier bits 0-30 are carried; bit 31 is dropped.
  out.push_back(static_cast<uint8_t>(((f.can_id >> 24) & 0x7F) | (f.id_flag ? 0x80 : 0)));
  out.push_back(static_cast<uint8_t>(f.can_id >> 16));
  out.push_back(static_cast<uint8_t>(f.can_id >> 8));
  out.push_back(static_cast<uint8_t>(f.can_id));
  out.insert(out.end(), f.data.begin(), f.data.end());
  out.push_back(kZqwlFooter);
  return out;
}

ZqwlFrame parse_zqwl_frame(std::span<const uint8_t> b) {
  if (b.size() < kZqwlFrameOverhead) throw ZqwlError::invalid_frame_length(b.size());
  if (b[0] != kZqwlHeader) throw ZqwlError::invalid_frame_header(b[0]);
  const size_t dlc = b[1] & 0x7F;
  if (b.size() < dlc + kZqwlFrameOverhead) throw ZqwlError::invalid_frame_length(b.size());
  // The footer sits at index 7 + dlc, the last byte of the 8 + dlc packet.
  if (b[7 + dlc] != kZqwlFooter) throw ZqwlError::invalid_frame_footer(b[7 + dlc]);

  ZqwlFrame f;
  f.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<std::ptrdiff_t>(dlc));
  f.can_id = (static_cast<uint32_t>(b[3] & 0x7F) << 24) | (static_cast<uint32_t>(b[4]) << 16) |
             (static_cast<uint32_t>(b[5]) << 8) | b[6];
  f.fd_flag = b[2] & 0x01;
  f.flag_bit1 = b[2] & 0x02;
  f.extended = b[2] & 0x04;
  f.flag_bit6 = b[2] & 0x40;
  f.id_flag = b[3] & 0x80;
  // The selector is reassembled from two bytes; for example, b[1] = 0x85 and b[2] = 0x18 give 1 |
  // (3 << 1) = 7.
  f.selector = static_cast<uint8_t>((b[1] >> 7) | (((b[2] >> 3) & 0x03) << 1));
  return f;
}

std::array<uint8_t, kZqwlConfigLen> build_config_frame(const ConfigFrame& f) {
  std::array<uint8_t, kZqwlConfigLen> out{};
  out[0] = 'I';
  out[1] = ';';
  out[2] = f.func_code;
  out[3] = f.is_write ? 'W' : 'R';
  // All 16 data bytes fill offsets 4-19, ahead of the footer at 20-21.
  for (size_t i = 0; i < f.data.size(); ++i) out[4 + i] = f.data[i];
  out[20] = 'E';
  out[21] = '.';
  return out;
}

}  // namespace nimbal
