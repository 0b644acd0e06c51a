// A second-generation hand with its simulated bootloader as a program of its
// own, for the update example: serves slave 1 on a pseudo-terminal (Modbus
// RTU until told to enter its bootloader), prints "PTY <path>", and answers
// line commands on standard input:
//   image <file> -> "IMAGE 1" when the bootloader holds exactly the file's
//                   bytes and accepted them at Transfer Done, else "IMAGE 0"
//   quit (or end of input) ends the program.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/tesso2_hands.h"

int main() {
  nimbal::sim::Tesso2SerialHand hand(1);
  std::cout << "PTY " << hand.path() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("image ", 0) == 0) {
      std::ifstream file(line.substr(6), std::ios::binary);
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      const bool same = file.is_open() && !bytes.empty() && bytes == hand.bootloader().image();
      std::cout << "IMAGE " << (same && hand.bootloader().accepted() ? 1 : 0) << std::endl;
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  return 0;
}
