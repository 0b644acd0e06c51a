/*
 * Creates simulated hands for firmware-update tests and scripts their bootloaders. A ShimHand
 * holds exactly one hand, chosen by the link: first-generation, second-generation serial, or CAN.
 * Each script lives in the ShimHand, so a setter changes one field and reinstalls the whole
 * script, and earlier settings are kept.
 */
#include "dfu_shim.h"

#include <cstring>
#include <memory>

#include "dfu/dfu_tesso1.h"
#include "sim/first_gen_bootloader.h"
#include "sim/tesso2_hands.h"

#define SHIM_API extern "C" __attribute__((visibility("default")))

struct ShimHand {
  std::unique_ptr<nimbal::sim::Tesso2SerialHand> serial;
  std::unique_ptr<nimbal::sim::Tesso2CanHand> can;
  std::unique_ptr<nimbal::sim::FirstGenBootHand> first_gen;
  nimbal::sim::BootloaderScript script;
  nimbal::sim::FirstGenBootScript first_gen_script;

  // This requires serial or can to be set. First-generation callers test first_gen before they
  // reach it.
  nimbal::sim::Tesso2Bootloader& boot() { return serial ? serial->bootloader() : can->bootloader(); }
};

SHIM_API ShimHand* shim_hand_new(int link, uint8_t slave, char* path, size_t path_size) {
  try {
    auto hand = std::make_unique<ShimHand>();
    // Protobuf and first-generation Modbus use the same FirstGenBootHand type and differ only in
    // the app kind passed to it.
    if (link == SHIM_PROTOBUF || link == SHIM_SERIAL_FIRST_GEN) {
      hand->first_gen = std::make_unique<nimbal::sim::FirstGenBootHand>(
          link == SHIM_PROTOBUF ? nimbal::sim::FirstGenApp::Protobuf : nimbal::sim::FirstGenApp::Modbus, slave);
      const std::string& p = hand->first_gen->path();
      // When the path does not fit, the unique_ptr frees the hand and the caller gets null.
      if (path == nullptr || p.size() >= path_size) return nullptr;
      std::memcpy(path, p.c_str(), p.size() + 1);
    } else if (link == SHIM_SERIAL) {
      hand->serial = std::make_unique<nimbal::sim::Tesso2SerialHand>(slave);
      const std::string& p = hand->serial->path();
      if (path == nullptr || p.size() >= path_size) return nullptr;
      std::memcpy(path, p.c_str(), p.size() + 1);
    } else {
      // Only SHIM_CANFD selects FD here. SHIM_CAN2 and any unlisted link value also arrive here,
      // as non-FD. CAN hands have no path, so path is left untouched.
      hand->can = std::make_unique<nimbal::sim::Tesso2CanHand>(link == SHIM_CANFD, slave);
    }
    return hand.release();
  } catch (...) {
    return nullptr;
  }
}

SHIM_API void shim_hand_free(ShimHand* hand) { delete hand; }

SHIM_API void shim_hand_go_silent_after(ShimHand* hand, size_t commands) {
  if (hand->first_gen) {
    hand->first_gen_script.silent_after = commands;
    hand->first_gen->bootloader().set_script(hand->first_gen_script);
    return;
  }
  // Reinstalling the stored script keeps a repeat_first_offset that was set earlier.
  hand->script.silent_after = commands;
  hand->boot().set_script(hand->script);
}

SHIM_API void shim_hand_repeat_first_offset(ShimHand* hand) {
  if (hand->first_gen) {
    hand->first_gen_script.keep_asking_first = true;
    hand->first_gen->bootloader().set_script(hand->first_gen_script);
    return;
  }
  hand->script.repeat_first_offset = true;
  hand->boot().set_script(hand->script);
}

SHIM_API int shim_hand_image_equals(ShimHand* hand, const uint8_t* bytes, size_t len) {
  // The image is copied, then compared for both size and content. An empty image matches only when
  // len is 0.
  std::vector<uint8_t> image = hand->first_gen ? hand->first_gen->bootloader().image() : hand->boot().image();
  return image.size() == len && std::memcmp(image.data(), bytes, len) == 0 ? 1 : 0;
}

SHIM_API size_t shim_hand_commands(ShimHand* hand) {
  // First-generation bootloaders count requests, while second-generation ones count commands.
  if (hand->first_gen) return hand->first_gen->bootloader().totals().requests;
  return hand->boot().totals().commands;
}

SHIM_API void shim_short_first_gen_pauses(int on) {
  using namespace std::chrono_literals;
  // A default-constructed timing is what restores the usual pauses when on is 0.
  nimbal::DfuTesso1Timing t;
  if (on != 0) {
    t = {.reopen_pause = 20ms, .ready_pause = 100ms, .trigger_pause = 150ms, .reply_pause = 5ms,
         .hand_info_pause = 100ms, .inactivity_limit = nimbal::kDfuInactivityLimit};
  }
  nimbal::set_dfu_tesso1_timing(t);
}
