// Linux: arbitrary rates through termios2 and BOTHER (5 and 6 Mbit/s included).
// This file must not include <termios.h>, whose definitions clash with these.
#if defined(__linux__)

#include "links/serial_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "foundation/error.h"

namespace nimbal {

void set_serial_rate(int fd, uint32_t baud_rate) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) fail("{}", std::strerror(errno));
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud_rate;
  t.c_ospeed = baud_rate;
  if (::ioctl(fd, TCSETS2, &t) != 0) fail("{}", std::strerror(errno));
}

}  // namespace nimbal

#endif
