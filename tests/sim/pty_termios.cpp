// Reads a terminal's settings through termios2, so rates of any value show.
// Kept apart from <termios.h>, whose definitions clash with <asm/termbits.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/pty_device.h"

namespace nimbal::sim {

LineSettings read_line_settings(int fd) {
  struct termios2 t {};
  // The exception text carries strerror(errno), for example when fd is not a terminal.
  if (::ioctl(fd, TCGETS2, &t) != 0)
    throw std::runtime_error(std::string("TCGETS2: ") + std::strerror(errno));
  LineSettings s;
  s.input_rate = t.c_ispeed;
  s.output_rate = t.c_ospeed;
  // CSIZE masks the character-size field; CS8, or any value not matched here, reads as 8 data
  // bits.
  switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
  }
  s.parity = (t.c_cflag & PARENB) != 0;
  s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  s.rts_cts = (t.c_cflag & CRTSCTS) != 0;
  // Either direction of software flow control sets xon_xoff; likewise any one of three input
  // translations sets cr_translation below.
  s.xon_xoff = (t.c_iflag & (IXON | IXOFF)) != 0;
  s.ignore_modem_lines = (t.c_cflag & CLOCAL) != 0;
  s.receiver_on = (t.c_cflag & CREAD) != 0;
  s.hang_up_on_close = (t.c_cflag & HUPCL) != 0;
  s.canonical = (t.c_lflag & ICANON) != 0;
  s.echo = (t.c_lflag & ECHO) != 0;
  s.signals = (t.c_lflag & ISIG) != 0;
  s.output_processing = (t.c_oflag & OPOST) != 0;
  s.cr_translation = (t.c_iflag & (ICRNL | INLCR | IGNCR)) != 0;
  // VMIN and VTIME are copied raw, whether or not canonical mode is on.
  s.vmin = t.c_cc[VMIN];
  s.vtime = t.c_cc[VTIME];
  return s;
}

}  // namespace nimbal::sim
