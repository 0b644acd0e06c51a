// A simulated first-generation hand on the protobuf link as a program of its
// own, for C hosts: prints "PTY <path>" and answers line commands on
// standard input:
//   rate        -> "RATE <bit/s>" as the library last set the line
//   requests    -> "REQUESTS <n>" request frames read so far
//   heard <i|any> <source> <destination> <byte>...  (bytes hexadecimal)
//               -> "HEARD 1" when request i (or any request) came from
//                  source to destination with exactly that payload, else
//                  "HEARD 0"
//   forcelevel  -> "FORCELEVEL <n>" the hand's grip force level
//   position <finger 0-5> -> "POSITION <percent>"
//   quit (or end of input) ends the program.
#include <iostream>
#include <sstream>
#include <string>

#include "sim/protobuf_hand.h"

int main() {
  nimbal::sim::ProtobufHand hand;
  std::cout << "PTY " << hand.path() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "quit") break;
    if (word == "rate") {
      std::cout << "RATE " << hand.device().line_settings().input_rate << std::endl;
    } else if (word == "requests") {
      std::cout << "REQUESTS " << hand.requests().size() << std::endl;
    } else if (word == "heard") {
      std::string which;
      unsigned source = 0, destination = 0;
      in >> which >> source >> destination;
      nimbal::sim::Bytes payload;
      unsigned byte = 0;
      while (in >> std::hex >> byte) payload.push_back(static_cast<uint8_t>(byte));
      const auto requests = hand.requests();
      bool same = false;
      for (size_t i = 0; i < requests.size(); ++i) {
        if (which != "any" && which != std::to_string(i)) continue;
        same = same || (requests[i].source == source && requests[i].destination == destination &&
                        requests[i].payload == payload);
      }
      std::cout << "HEARD " << (same ? 1 : 0) << std::endl;
    } else if (word == "forcelevel") {
      std::cout << "FORCELEVEL " << hand.state().force_level << std::endl;
    } else if (word == "position") {
      size_t finger = 0;
      in >> finger;
      const auto positions = hand.state().positions;
      std::cout << "POSITION " << (finger < positions.size() ? int{positions[finger]} : -1) << std::endl;
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  return 0;
}
