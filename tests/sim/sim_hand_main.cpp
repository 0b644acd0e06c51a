// A simulated hand as a program of its own, for C hosts and the demo: serves
// the Modbus RTU register map on a pseudo-terminal, prints "PTY <path>", and
// answers line commands on standard input:
//   rate      -> "RATE <bit/s>" as the library last set the line
//   pace on|off -> "PACE 1|0": replies leave at the line's bit rate (off at start)
//   requests  -> "REQUESTS <n>" requests heard so far
//   canfd <id> <byte>...  (hexadecimal) -> a CAN FD frame for the hand's CAN FD
//             side: "FRAMES <n>" and n lines "FRAME <id> <byte>..." it answers
//   zqwl      -> "ZQWL <path>": a simulated ZQWL adapter whose bus carries the
//                hand's CAN FD side (started on first use)
//   holding <address>        -> "HOLDING <value>" of slave 1 (decimal)
//   input <address> <value>  -> "INPUT <value>": sets an input register of slave 1
//   reboots                  -> "REBOOTS <n>" restarts commanded so far
//   runs                     -> "RUNS <n>" sequences run; lastrun -> "LASTRUN <id>"
//   rows <id>                -> "ROWS <n>" rows stored under the action id
//   rowvalue <id> <row> <i>  -> "VALUE <v>" one stored value
//   tactile   -> "TACTILE <n>": adds one tactile slave per tactile hardware
//                type, its slave id equal to the type (2, 4, 11, 12, 13, 14)
//   can <id> <byte>...  (hexadecimal) -> a CAN 2.0 frame for the hand's CAN
//             2.0 side, answered as canfd is
//   slave <id> (decimal) -> "SLAVE <id>": adds a second-generation slave
//   registers <slave> <address> <count>  (decimal) -> "HOLDING <value>..." the
//             holding registers as the hand holds them ("ERROR ..." if absent)
//   quit (or end of input) ends the program.
// Its fingers move: every 20 ms each position steps toward the target last
// written to the packed-percent position registers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim/can_hand.h"
#include "sim/canfd_hand.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/zqwl_adapter_sim.h"

namespace {

using nimbal::sim::ModbusHandModel;
using nimbal::sim::RegisterKind;

constexpr uint8_t kSlave = 1;
constexpr uint16_t kPackedTargets = 1070;  // 3 registers, two fingers each, percent
constexpr uint16_t kPositions = 2000;
constexpr uint16_t kSpeeds = 2006;
constexpr uint16_t kStates = 2018;
constexpr int kStep = 40;  // position units per tick

void seed_targets(ModbusHandModel& m) {
  for (uint16_t k = 0; k < 3; ++k) {
    auto lo = m.get(kSlave, RegisterKind::Input, kPositions + 2 * k) / 10;
    auto hi = m.get(kSlave, RegisterKind::Input, kPositions + 2 * k + 1) / 10;
    m.set(kSlave, RegisterKind::Holding, kPackedTargets + k, static_cast<uint16_t>(lo | (hi << 8)));
  }
}

void step(ModbusHandModel& m) {
  for (uint16_t f = 0; f < 6; ++f) {
    uint16_t packed = m.get(kSlave, RegisterKind::Holding, kPackedTargets + f / 2);
    int target = std::min(100, (f % 2 == 0 ? packed & 0xFF : packed >> 8)) * 10;
    int pos = m.get(kSlave, RegisterKind::Input, kPositions + f);
    int delta = std::clamp(target - pos, -kStep, kStep);
    m.set(kSlave, RegisterKind::Input, kPositions + f, static_cast<uint16_t>(pos + delta));
    m.set(kSlave, RegisterKind::Input, kSpeeds + f, static_cast<uint16_t>(static_cast<int16_t>(delta * 10)));
    m.set(kSlave, RegisterKind::Input, kStates + f, delta != 0 ? 1 : 0);
  }
}

void print_frames(const std::vector<nimbal::sim::SimCanFrame>& replies) {
  std::string out = fmt::format("FRAMES {}\n", replies.size());
  for (const auto& r : replies) out += fmt::format("FRAME {:X} {:02X}\n", r.id, fmt::join(r.data, " "));
  std::cout << out << std::flush;
}

// The system-side queries; false for a line that is none of them.
bool answer_system(ModbusHandModel& m, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  const nimbal::sim::HandSystem sys = m.system(kSlave);
  if (word == "holding") {
    unsigned address = 0;
    in >> address;
    try {
      std::cout << "HOLDING " << m.get(kSlave, RegisterKind::Holding, static_cast<uint16_t>(address)) << std::endl;
    } catch (const std::out_of_range&) {
      std::cout << "HOLDING -1" << std::endl;
    }
  } else if (word == "input") {
    unsigned address = 0, value = 0;
    in >> address >> value;
    m.set(kSlave, RegisterKind::Input, static_cast<uint16_t>(address), static_cast<uint16_t>(value));
    std::cout << "INPUT " << value << std::endl;
  } else if (word == "reboots") {
    std::cout << "REBOOTS " << sys.reboots << std::endl;
  } else if (word == "runs") {
    std::cout << "RUNS " << sys.runs.size() << std::endl;
  } else if (word == "lastrun") {
    std::cout << "LASTRUN " << (sys.runs.empty() ? -1 : int{sys.runs.back()}) << std::endl;
  } else if (word == "rows" || word == "rowvalue") {
    unsigned id = 0, row = 0, index = 0;
    in >> id >> row >> index;
    const auto it = sys.sequences.find(static_cast<uint8_t>(id));
    if (word == "rows") {
      std::cout << "ROWS " << (it == sys.sequences.end() ? 0 : it->second.size()) << std::endl;
    } else if (it == sys.sequences.end() || row >= it->second.size() || index >= it->second[row].size()) {
      std::cout << "VALUE -1" << std::endl;
    } else {
      std::cout << "VALUE " << it->second[row][index] << std::endl;
    }
  } else {
    return false;
  }
  return true;
}

nimbal::sim::SimCanFrame parse_frame(const std::string& args, bool fd) {
  std::istringstream in(args);
  nimbal::sim::SimCanFrame frame{0, {}, fd, fd};
  in >> std::hex >> frame.id;
  unsigned byte = 0;
  while (in >> std::hex >> byte) frame.data.push_back(static_cast<uint8_t>(byte));
  return frame;
}

void answer_canfd(nimbal::sim::CanFdHand& hand, const std::string& args) {
  print_frames(hand.on_frame(parse_frame(args, true)));
}

void answer_can(nimbal::sim::CanHand& hand, const std::string& args) {
  const nimbal::sim::SimCanFrame frame = parse_frame(args, false);
  print_frames(hand.on_frame(frame.id, frame.data));
}

void print_holding(ModbusHandModel& m, const std::string& args) {
  std::istringstream in(args);
  unsigned slave = 0, address = 0, count = 0;
  in >> slave >> address >> count;
  try {
    const auto values = m.get_range(static_cast<uint8_t>(slave), RegisterKind::Holding, static_cast<uint16_t>(address),
                                    static_cast<uint16_t>(count));
    std::cout << fmt::format("HOLDING {}\n", fmt::join(values, " ")) << std::flush;
  } catch (const std::out_of_range&) {
    std::cout << "ERROR no such register" << std::endl;
  }
}

size_t add_tactile_slaves(ModbusHandModel& m) {
  using H = nimbal::HardwareType;
  static constexpr H kTypes[] = {H::Tesso1Touch,         H::Tesso1AdvancedTouch, H::Tesso2Touch,
                                 H::Tesso2TouchPressure, H::Tesso2TouchForce3D,  H::Tesso2TouchArrayPressure};
  for (H hw : kTypes) {
    if (!m.has_slave(static_cast<uint8_t>(hw))) m.add_slave(static_cast<uint8_t>(hw), hw);
  }
  return std::size(kTypes);
}

}  // namespace

int main() {
  nimbal::sim::SimModbusHand hand;
  nimbal::sim::CanFdHand fd_hand(hand.model());
  nimbal::sim::CanHand can_hand(hand.model());
  nimbal::sim::SimCanBus bus;
  fd_hand.attach(bus);
  std::unique_ptr<nimbal::sim::ZqwlAdapterSim> zqwl;
  seed_targets(hand.model());
  std::atomic<bool> running{true};
  std::thread motion([&] {
    while (running) {
      step(hand.model());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::cout << "PTY " << hand.path() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "rate") {
      std::cout << "RATE " << hand.pty().line_settings().input_rate << std::endl;
    } else if (line == "pace on" || line == "pace off") {
      hand.pty().set_paced(line == "pace on");
      std::cout << "PACE " << (line == "pace on" ? 1 : 0) << std::endl;
    } else if (line == "requests") {
      std::cout << "REQUESTS " << hand.model().request_count() << std::endl;
    } else if (line.rfind("canfd ", 0) == 0) {
      answer_canfd(fd_hand, line.substr(6));
    } else if (line.rfind("can ", 0) == 0) {
      answer_can(can_hand, line.substr(4));
    } else if (line.rfind("registers ", 0) == 0) {
      print_holding(hand.model(), line.substr(10));
    } else if (line.rfind("slave ", 0) == 0) {
      const int id = std::stoi(line.substr(6));
      if (id >= 0 && id <= 247 && !hand.model().has_slave(static_cast<uint8_t>(id))) {
        hand.model().add_slave(static_cast<uint8_t>(id));
      }
      std::cout << "SLAVE " << id << std::endl;
    } else if (line == "tactile") {
      std::cout << "TACTILE " << add_tactile_slaves(hand.model()) << std::endl;
    } else if (line == "zqwl") {
      if (!zqwl) zqwl = std::make_unique<nimbal::sim::ZqwlAdapterSim>(bus);
      std::cout << "ZQWL " << zqwl->path() << std::endl;
    } else if (answer_system(hand.model(), line)) {
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  running = false;
  motion.join();
  zqwl.reset();
  return 0;
}
