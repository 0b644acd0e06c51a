// The public header's constants carry the numbers of the enumerations.
#include "foundation/enums.h"
#include "qz_nimbal_sdk.h"

namespace {

// Both sides are compared as bytes. Any mismatch between a header constant and an enumerator stops
// the build.
template <typename E>
constexpr bool same(uint8_t c, E e) {
  return c == static_cast<uint8_t>(e);
}

namespace n = nimbal;

// Each ProtocolType value, Auto 0 through Protobuf 5.
static_assert(same(PROTOCOL_AUTO, n::ProtocolType::Auto));
static_assert(same(PROTOCOL_MODBUS, n::ProtocolType::Modbus));
static_assert(same(PROTOCOL_CAN, n::ProtocolType::Can));
static_assert(same(PROTOCOL_CAN_FD, n::ProtocolType::CanFd));
static_assert(same(PROTOCOL_ETHERCAT, n::ProtocolType::EtherCAT));
static_assert(same(PROTOCOL_PROTOBUF, n::ProtocolType::Protobuf));

// These are checked against CHardwareType, not HardwareType, so Tesso2VisionTouch has no constant
// to match.
static_assert(same(HW_TESSO1_PROTOBUF, n::CHardwareType::Tesso1Protobuf));
static_assert(same(HW_TESSO1_BASIC, n::CHardwareType::Tesso1Basic));
static_assert(same(HW_TESSO1_TOUCH, n::CHardwareType::Tesso1Touch));
static_assert(same(HW_TESSO1_ADVANCED, n::CHardwareType::Tesso1Advanced));
static_assert(same(HW_TESSO1_ADVANCED_TOUCH, n::CHardwareType::Tesso1AdvancedTouch));
static_assert(same(HW_TESSO2_BASIC, n::CHardwareType::Tesso2Basic));
static_assert(same(HW_TESSO2_TOUCH, n::CHardwareType::Tesso2Touch));
static_assert(same(HW_TESSO2_TOUCH_PRESSURE, n::CHardwareType::Tesso2TouchPressure));
static_assert(same(HW_TESSO2_TOUCH_FORCE3D, n::CHardwareType::Tesso2TouchForce3D));
static_assert(same(HW_TESSO2_TOUCH_ARRAY_PRESSURE, n::CHardwareType::Tesso2TouchArrayPressure));

// Tesso1 is 0 and Tesso2 is 1.
static_assert(same(HAND_GENERATION_TESSO1, n::HandGeneration::Tesso1));
static_assert(same(HAND_GENERATION_TESSO2, n::HandGeneration::Tesso2));

// The finger constants start at 1, like the enumeration.
static_assert(same(FINGER_THUMB, n::Finger::Thumb));
static_assert(same(FINGER_THUMB_AUX, n::Finger::ThumbAux));
static_assert(same(FINGER_INDEX, n::Finger::Index));
static_assert(same(FINGER_MIDDLE, n::Finger::Middle));
static_assert(same(FINGER_RING, n::Finger::Ring));
static_assert(same(FINGER_PINKY, n::Finger::Pinky));

// Normalized is 0 and Physical is 1.
static_assert(same(FINGER_UNIT_NORMALIZED, n::FingerUnitMode::Normalized));
static_assert(same(FINGER_UNIT_PHYSICAL, n::FingerUnitMode::Physical));

// The SKU constants start at 1, like the enumeration.
static_assert(same(SKU_MEDIUM_RIGHT, n::SkuType::MediumRight));
static_assert(same(SKU_MEDIUM_LEFT, n::SkuType::MediumLeft));
static_assert(same(SKU_SMALL_RIGHT, n::SkuType::SmallRight));
static_assert(same(SKU_SMALL_LEFT, n::SkuType::SmallLeft));

// The vendor constants keep ArrayPressure at 3 and Force3D at 4.
static_assert(same(TOUCH_VENDOR_UNKNOWN, n::TouchVendor::Unknown));
static_assert(same(TOUCH_VENDOR_CAPACITIVE, n::TouchVendor::Capacitive));
static_assert(same(TOUCH_VENDOR_PRESSURE, n::TouchVendor::Pressure));
static_assert(same(TOUCH_VENDOR_ARRAY_PRESSURE, n::TouchVendor::ArrayPressure));
static_assert(same(TOUCH_VENDOR_FORCE3D, n::TouchVendor::Force3D));

// The sensor constants keep Force3D at 3 and ArrayPressure at 4. This is the order opposite to the
// vendor constants above, and the assertions hold each side to its own order.
static_assert(same(TOUCH_SENSOR_NONE, n::TouchSensorType::None));
static_assert(same(TOUCH_SENSOR_CAPACITIVE, n::TouchSensorType::Capacitive));
static_assert(same(TOUCH_SENSOR_PRESSURE, n::TouchSensorType::Pressure));
static_assert(same(TOUCH_SENSOR_FORCE3D, n::TouchSensorType::Force3D));
static_assert(same(TOUCH_SENSOR_ARRAY_PRESSURE, n::TouchSensorType::ArrayPressure));

// The DFU states from Idle 0 to Aborted 5.
static_assert(same(DFU_STATE_IDLE, n::DfuState::Idle));
static_assert(same(DFU_STATE_STARTING, n::DfuState::Starting));
static_assert(same(DFU_STATE_STARTED, n::DfuState::Started));
static_assert(same(DFU_STATE_TRANSFER, n::DfuState::Transfer));
static_assert(same(DFU_STATE_COMPLETED, n::DfuState::Completed));
static_assert(same(DFU_STATE_ABORTED, n::DfuState::Aborted));

// These follow the enumeration's out-of-order numbering, so BAUD_4MBPS must be 8 and BAUD_3MBPS
// must be 9.
static_assert(same(BAUD_115200, n::Baudrate::Baud115200));
static_assert(same(BAUD_57600, n::Baudrate::Baud57600));
static_assert(same(BAUD_19200, n::Baudrate::Baud19200));
static_assert(same(BAUD_460800, n::Baudrate::Baud460800));
static_assert(same(BAUD_1MBPS, n::Baudrate::Baud1Mbps));
static_assert(same(BAUD_2MBPS, n::Baudrate::Baud2Mbps));
static_assert(same(BAUD_5MBPS, n::Baudrate::Baud5Mbps));
static_assert(same(BAUD_6MBPS, n::Baudrate::Baud6Mbps));
static_assert(same(BAUD_4MBPS, n::Baudrate::Baud4Mbps));
static_assert(same(BAUD_3MBPS, n::Baudrate::Baud3Mbps));

// The log levels from Error 0 to Trace 4.
static_assert(same(LOG_LEVEL_ERROR, n::LogLevel::Error));
static_assert(same(LOG_LEVEL_WARN, n::LogLevel::Warn));
static_assert(same(LOG_LEVEL_INFO, n::LogLevel::Info));
static_assert(same(LOG_LEVEL_DEBUG, n::LogLevel::Debug));
static_assert(same(LOG_LEVEL_TRACE, n::LogLevel::Trace));

}  // namespace
