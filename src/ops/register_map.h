// Modbus register map of the hand. Addresses are the wire addresses (no
// offset). "f" is a Finger value (1 Thumb .. 6 Pinky), "index" is f - 1.
// Tesso1 layout: hardware types below 3; Tesso2 layout: the others.
#pragma once

#include <cstdint>

#include "foundation/enums.h"

namespace nimbal::reg {

// ---- Holding registers -----------------------------------------------------

inline constexpr uint16_t kEnterOta = 900;               // write 1
inline constexpr uint16_t kSku = 901;                    // low byte: SkuType
inline constexpr uint16_t kResetDefaultGesture = 902;    // confirmation word
inline constexpr uint16_t kResetDefaultSettings = 903;   // confirmation word
inline constexpr uint16_t kLedEnabled = 904;
inline constexpr uint16_t kBuzzerEnabled = 905;
inline constexpr uint16_t kVibrationEnabled = 906;
inline constexpr uint16_t kProtectedCurrentBase = 929;   // + f: 930..935
inline constexpr uint16_t kThumbAuxLockCurrent = 936;
inline constexpr uint16_t kUnitMode = 937;               // FingerUnitMode
inline constexpr uint16_t kSetMinPosition = 938;         // index, value
inline constexpr uint16_t kSetMaxPosition = 940;         // index, value
inline constexpr uint16_t kSetMaxSpeed = 942;            // index, value
inline constexpr uint16_t kSetMaxCurrent = 944;          // index, value
inline constexpr uint16_t kMinPositionBase = 945;        // + f: 946..951 (read)
inline constexpr uint16_t kMaxPositionBase = 951;        // + f: 952..957 (read)
inline constexpr uint16_t kMaxSpeedBase = 957;           // + f: 958..963 (read)
inline constexpr uint16_t kMaxCurrentBase = 963;         // + f: 964..969 (read)
inline constexpr uint16_t kTouchVendor = 970;            // low byte: TouchVendor
inline constexpr uint16_t kBacklash = 980;               // 6 values
inline constexpr uint16_t kBacklashSelfCheck = 986;      // index
inline constexpr uint16_t kSlaveId = 1000;
inline constexpr uint16_t kBaudrate = 1001;              // Baudrate code
inline constexpr uint16_t kCanFdBaudrate = 1002;         // every layout
inline constexpr uint16_t kForceLevel = 1002;            // Tesso1 layout: HandForceLevel
inline constexpr uint16_t kReboot = 1009;                // write 1

// Motion, Tesso1 layout.
inline constexpr uint16_t kT1PositionBase = 1009;        // + f: 1010..1015, scaled
inline constexpr uint16_t kT1Positions = 1010;           // 6 values, scaled
inline constexpr uint16_t kT1SpeedBase = 1015;           // + f: 1016..1021, scaled
inline constexpr uint16_t kT1Speeds = 1016;              // 6 values, raw
inline constexpr uint16_t kT1LedInfo = 1022;             // low byte colour, high byte mode
inline constexpr uint16_t kT1CurrentBase = 1022;         // + f: 1023..1028, scaled
inline constexpr uint16_t kT1Currents = 1023;            // 6 values, raw
inline constexpr uint16_t kT1TurboMode = 1030;
inline constexpr uint16_t kT1TurboConfig = 1031;         // 2 values
inline constexpr uint16_t kT1AutoCalibration = 1033;
inline constexpr uint16_t kT1CalibratePosition = 1034;   // write 1

// Motion, Tesso2 layout.
inline constexpr uint16_t kT2PositionsAndDurations = 1010;  // 12: position, ms per finger
inline constexpr uint16_t kT2PositionsAndSpeeds = 1022;     // 12: position, speed per finger
inline constexpr uint16_t kT2Speeds = 1034;                 // 6 values, raw
inline constexpr uint16_t kT2Currents = 1040;               // 6 values, raw
inline constexpr uint16_t kT2FingerSpeed = 1058;            // index, speed
inline constexpr uint16_t kT2FingerCurrent = 1060;          // index, current
inline constexpr uint16_t kT2LedInfo = 1064;
inline constexpr uint16_t kT2TurboMode = 1065;
inline constexpr uint16_t kT2TurboConfig = 1066;            // 2 values
inline constexpr uint16_t kT2AutoCalibration = 1068;
inline constexpr uint16_t kT2CalibratePosition = 1069;      // write 1
inline constexpr uint16_t kT2PackedPositions = 1070;        // 3: percent, two fingers each

// Motion, both layouts.
inline constexpr uint16_t kPwms = 1046;                  // 6 values, raw
inline constexpr uint16_t kPositionWithMillis = 1052;    // index, position, ms
inline constexpr uint16_t kPositionWithSpeed = 1055;     // index, position, speed
inline constexpr uint16_t kFingerPwm = 1062;             // index, pwm

// Action sequences.
inline constexpr uint16_t kActionCmd = 1098;             // high byte command, low byte id
inline constexpr uint16_t kActionRowCount = 1099;
inline constexpr uint16_t kActionRow = 1100;             // 20 values below type 3, else 27

// Touch and sensor commands.
inline constexpr uint16_t kT2TouchEnable = 4000;         // 5
inline constexpr uint16_t kT2TouchReset = 4005;          // 5, or 6 for TouchPressure
inline constexpr uint16_t kT2TouchCalibrate = 4010;      // 5
inline constexpr uint16_t kT1TouchReset = 4100;          // 5
inline constexpr uint16_t kT1TouchCalibrate = 4105;      // 5
inline constexpr uint16_t kT1TouchEnable = 4110;         // 5
inline constexpr uint16_t kPressureEnable = 6200;        // 6
inline constexpr uint16_t kPressureCalibrate = 6310;     // 6
inline constexpr uint16_t kForce3dEnable = 7001;         // 4
inline constexpr uint16_t kForce3dResetCalibrate = 7006; // 4
inline constexpr uint16_t kArrayPressureEnable = 8000;
inline constexpr uint16_t kArrayPressureZeroAll = 8010;
inline constexpr uint16_t kArrayPressureZeroFingers = 8011;  // 5
inline constexpr uint16_t kArrayPressureSleep = 8016;

// ---- Input registers -------------------------------------------------------

inline constexpr uint16_t kMotorStatus = 2000;           // 24 values
inline constexpr uint16_t kMotorStatusCount = 24;
inline constexpr uint16_t kMotorPositions = 2000;        // 6
inline constexpr uint16_t kMotorSpeeds = 2006;           // 6, two's complement
inline constexpr uint16_t kMotorCurrents = 2012;         // 6, two's complement
inline constexpr uint16_t kMotorStates = 2018;           // 6, low byte
inline constexpr uint16_t kT1Voltage = 2024;
inline constexpr uint16_t kButtonEvent = 2025;
inline constexpr uint16_t kFirmwareVersion = 3000;       // 10, text
inline constexpr uint16_t kSerialNumber = 3010;          // 10, text
inline constexpr uint16_t kTextCount = 10;
inline constexpr uint16_t kT1TouchStatus = 4000;         // 68
inline constexpr uint16_t kT2TouchStatus = 4200;         // 30
inline constexpr uint16_t kT2FingerTouchStatus = 4250;   // 6 per finger
inline constexpr uint16_t kCapacitiveRaw = 4300;         // 94 (Tesso1) or 60 (Tesso2)
inline constexpr uint16_t kPressureSummary = 6001;       // 6
inline constexpr uint16_t kPressureDetail = 6010;        // 91
inline constexpr uint16_t kForce3dSummary = 7100;        // 8
inline constexpr uint16_t kForce3dArrayBase = 7200;      // + 100 * n, 62 each
inline constexpr uint16_t kArrayPressureStatus = 8020;   // 2
inline constexpr uint16_t kArrayPressureValues = 8100;   // 25

// ---- Per-finger addresses --------------------------------------------------

constexpr uint16_t finger_index(Finger f) { return static_cast<uint16_t>(to_u8(f) - 1); }

constexpr uint16_t protected_current(Finger f) { return kProtectedCurrentBase + to_u8(f); }
constexpr uint16_t min_position(Finger f) { return kMinPositionBase + to_u8(f); }
constexpr uint16_t max_position(Finger f) { return kMaxPositionBase + to_u8(f); }
constexpr uint16_t max_speed(Finger f) { return kMaxSpeedBase + to_u8(f); }
constexpr uint16_t max_current(Finger f) { return kMaxCurrentBase + to_u8(f); }
constexpr uint16_t t1_position(Finger f) { return kT1PositionBase + to_u8(f); }
constexpr uint16_t t1_speed(Finger f) { return kT1SpeedBase + to_u8(f); }
constexpr uint16_t t1_current(Finger f) { return kT1CurrentBase + to_u8(f); }

// The Tesso1 register layout serves hardware types below 3.
constexpr bool uses_tesso1_motor_api(HardwareType t) { return to_u8(t) < 3; }

// ---- Reset confirmation ------------------------------------------------------

// The word the hand requires in registers 902 and 903 before it resets its
// default gestures or its default settings; set at build time.
#ifndef NIMBAL_RESET_CONFIRMATION
#error "NIMBAL_RESET_CONFIRMATION must be defined by the build"
#endif
inline constexpr uint16_t kResetConfirmation = static_cast<uint16_t>(NIMBAL_RESET_CONFIRMATION);

}  // namespace nimbal::reg
