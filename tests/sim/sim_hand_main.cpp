// A simulated hand as a program of its own, for C hosts and the demo: serves
// the Modbus RTU register map on a pseudo-terminal, prints "PTY <path>", and
// answers line commands on standard input:
//   rate      -> "RATE <bit/s>" as the library last set the line
//   requests  -> "REQUESTS <n>" requests heard so far
//   quit (or end of input) ends the program.
#include <cstdio>
#include <iostream>
#include <string>

#include "sim/sim_modbus_hand.h"

int main() {
  nimbal::sim::SimModbusHand hand;
  std::cout << "PTY " << hand.path() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "rate") {
      std::cout << "RATE " << hand.pty().line_settings().input_rate << std::endl;
    } else if (line == "requests") {
      std::cout << "REQUESTS " << hand.model().request_count() << std::endl;
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  return 0;
}
