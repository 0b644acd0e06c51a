// Line rate of an open serial device: any bit rate, not only the standard ones.
// Kept apart from <termios.h> users: the Linux form needs <asm/termbits.h>.
#pragma once

#include <cstdint>

namespace nimbal {

// Sets input and output rate of the open device `fd`; throws Error with the
// system's text when the device refuses.
void set_serial_rate(int fd, uint32_t baud_rate);

}  // namespace nimbal
