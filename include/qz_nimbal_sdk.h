/*
 * qz_nimbal_sdk: C interface for controlling a Nimbal dexterous hand.
 *
 * Enumerations cross this interface as unsigned bytes carrying the numbers
 * listed below. Records, lists and handles handed out by the library are
 * released only by their matching release function; the two results without
 * one (nimbal_get_port_name, nimbal_factory_get_backlash) are released with
 * free().
 */
#ifndef QZ_NIMBAL_SDK_H
#define QZ_NIMBAL_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define NIMBAL_API __attribute__((visibility("default")))
#else
#define NIMBAL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_NIMBAL_SDK_VERSION "2.0.9"
#define QZ_NIMBAL_SDK_VERSION_MAJOR 2
#define QZ_NIMBAL_SDK_VERSION_MINOR 0
#define QZ_NIMBAL_SDK_VERSION_PATCH 9

/* ---- Enumerations ------------------------------------------------------ */

/* Link protocol of a connection. */
typedef uint8_t ProtocolType;
#define PROTOCOL_AUTO ((ProtocolType)0)
#define PROTOCOL_MODBUS ((ProtocolType)1)
#define PROTOCOL_CAN ((ProtocolType)2)
#define PROTOCOL_CAN_FD ((ProtocolType)3)
#define PROTOCOL_ETHERCAT ((ProtocolType)4)
#define PROTOCOL_PROTOBUF ((ProtocolType)5)

/* Hardware type as carried at this interface: 0-4 and 10-14.
 * 5-9 given by the host are taken as HW_TESSO2_BASIC; above 14 is refused. */
typedef uint8_t CHardwareType;
#define HW_TESSO1_PROTOBUF ((CHardwareType)0)
#define HW_TESSO1_BASIC ((CHardwareType)1)
#define HW_TESSO1_TOUCH ((CHardwareType)2)
#define HW_TESSO1_ADVANCED ((CHardwareType)3)
#define HW_TESSO1_ADVANCED_TOUCH ((CHardwareType)4)
#define HW_TESSO2_BASIC ((CHardwareType)10)
#define HW_TESSO2_TOUCH ((CHardwareType)11)
#define HW_TESSO2_TOUCH_PRESSURE ((CHardwareType)12)
#define HW_TESSO2_TOUCH_FORCE3D ((CHardwareType)13)
#define HW_TESSO2_TOUCH_ARRAY_PRESSURE ((CHardwareType)14)

typedef uint8_t HandGeneration;
#define HAND_GENERATION_TESSO1 ((HandGeneration)0)
#define HAND_GENERATION_TESSO2 ((HandGeneration)1)

typedef uint8_t Finger;
#define FINGER_THUMB ((Finger)1)
#define FINGER_THUMB_AUX ((Finger)2)
#define FINGER_INDEX ((Finger)3)
#define FINGER_MIDDLE ((Finger)4)
#define FINGER_RING ((Finger)5)
#define FINGER_PINKY ((Finger)6)

typedef uint8_t FingerUnitMode;
#define FINGER_UNIT_NORMALIZED ((FingerUnitMode)0)
#define FINGER_UNIT_PHYSICAL ((FingerUnitMode)1)

typedef uint8_t SkuType;
#define SKU_MEDIUM_RIGHT ((SkuType)1)
#define SKU_MEDIUM_LEFT ((SkuType)2)
#define SKU_SMALL_RIGHT ((SkuType)3)
#define SKU_SMALL_LEFT ((SkuType)4)

typedef uint8_t TouchVendor;
#define TOUCH_VENDOR_UNKNOWN ((TouchVendor)0)
#define TOUCH_VENDOR_CAPACITIVE ((TouchVendor)1)
#define TOUCH_VENDOR_PRESSURE ((TouchVendor)2)
#define TOUCH_VENDOR_ARRAY_PRESSURE ((TouchVendor)3)
#define TOUCH_VENDOR_FORCE3D ((TouchVendor)4)

/* Sensor kind of a data collector; note 3 and 4 differ from TouchVendor. */
typedef uint8_t TouchSensorType;
#define TOUCH_SENSOR_NONE ((TouchSensorType)0)
#define TOUCH_SENSOR_CAPACITIVE ((TouchSensorType)1)
#define TOUCH_SENSOR_PRESSURE ((TouchSensorType)2)
#define TOUCH_SENSOR_FORCE3D ((TouchSensorType)3)
#define TOUCH_SENSOR_ARRAY_PRESSURE ((TouchSensorType)4)

typedef uint8_t DfuState;
#define DFU_STATE_IDLE ((DfuState)0)
#define DFU_STATE_STARTING ((DfuState)1)
#define DFU_STATE_STARTED ((DfuState)2)
#define DFU_STATE_TRANSFER ((DfuState)3)
#define DFU_STATE_COMPLETED ((DfuState)4)
#define DFU_STATE_ABORTED ((DfuState)5)

/* RS-485 baud-rate codes as the hand stores them (codes do not rise with the rate). */
typedef uint8_t Baudrate;
#define BAUD_115200 ((Baudrate)0)
#define BAUD_57600 ((Baudrate)1)
#define BAUD_19200 ((Baudrate)2)
#define BAUD_460800 ((Baudrate)3)
#define BAUD_1MBPS ((Baudrate)4)
#define BAUD_2MBPS ((Baudrate)5)
#define BAUD_5MBPS ((Baudrate)6)
#define BAUD_6MBPS ((Baudrate)7)
#define BAUD_4MBPS ((Baudrate)8)
#define BAUD_3MBPS ((Baudrate)9)

typedef uint8_t LogLevel;
#define LOG_LEVEL_ERROR ((LogLevel)0)
#define LOG_LEVEL_WARN ((LogLevel)1)
#define LOG_LEVEL_INFO ((LogLevel)2)
#define LOG_LEVEL_DEBUG ((LogLevel)3)
#define LOG_LEVEL_TRACE ((LogLevel)4)

/* ---- Logging ------------------------------------------------------------ */

/* Installs console logging on the first call of the process; later calls only
 * log the banner. A level above LOG_LEVEL_TRACE is taken as LOG_LEVEL_TRACE. */
NIMBAL_API void init_logging(LogLevel level);
/* As init_logging; with log_to_file the first call also appends to
 * logs/tesso2_<local time>.log below the working directory. */
NIMBAL_API void init_logging_with_options(LogLevel level, bool log_to_file);

/* ---- Host callbacks ------------------------------------------------------ */

/* A host that carries the hand's traffic itself, or follows a firmware update,
 * registers plain C functions here. Each registration replaces the previous
 * pointer; NULL clears the slot. Callbacks returning int return 0 for success.
 * The library sets no time limit on a callback: it waits until it returns (and,
 * for the operation callback, until the completion function is called).
 * Callbacks run on the thread of the operation that needs them, except that on
 * a CAN FD handle the CAN callbacks of a register exchange run on a library
 * worker thread while the operation's thread waits. They must accept
 * concurrent calls. A Modbus read, Modbus write or DFU callback must not
 * register a callback of its own kind from inside itself. */

/* Sends one CAN frame. */
typedef int (*CanTxCallback)(uint8_t slave_id, uint32_t can_id, const uint8_t *data, size_t len);

/* Receives the reply with can_id `expected_can_id` (0: any frame). With
 * `expected_frames` 1 a single frame is expected; with 0 a multi-frame reply,
 * whose data are written one frame after another (8 bytes per frame). Writes
 * the received identifier, up to 512 data bytes into `out_data` and their
 * number into `out_len`. */
typedef int (*CanRxCallback)(uint8_t slave_id, uint32_t expected_can_id, uint8_t expected_frames,
                             uint32_t *out_can_id, uint8_t *out_data, size_t *out_len);

/* Reads `count` registers starting at `address` into `out_values`. */
typedef int (*ModbusReadCallback)(uint8_t slave_id, uint16_t address, uint16_t *out_values, uint16_t count);

/* Writes `count` registers starting at `address`. */
typedef int (*ModbusWriteCallback)(uint8_t slave_id, uint16_t address, const uint16_t *values, uint16_t count);

/* Handed to the operation callback: call it once with the hand's whole RTU
 * reply frame (CRC included) and status 0, or with a non-zero status on
 * failure; pass `context` unchanged. Any thread may call it, also from inside
 * the operation callback. Calls for a request that is no longer pending are
 * ignored. */
typedef void (*ModbusCompletionFn)(const uint8_t *response, int32_t response_len, int32_t status, void *context);

/* Carries one whole Modbus RTU request frame (CRC included) to the hand.
 * Return 0 to accept it, then call `complete` once; any other value refuses
 * it, and `complete` must not be called for it. `request` stays valid until
 * `complete` is called (after a refusal, until the callback returns). */
typedef int (*ModbusOperationCallback)(const uint8_t *request, uint32_t request_len, ModbusCompletionFn complete,
                                       void *context);

/* State of a firmware update (DFU_STATE_*). */
typedef void (*DfuStateCallback)(uint8_t slave_id, DfuState state);

/* Share of the firmware image sent so far, 0.0 to 1.0. */
typedef void (*DfuProgressCallback)(uint8_t slave_id, float progress);

/* Used only while no CAN adapter is open in the library. */
NIMBAL_API void set_can_tx_callback(CanTxCallback cb);
NIMBAL_API void set_can_rx_callback(CanRxCallback cb);
/* Tried by register reads and writes before the operation callback. */
NIMBAL_API void set_modbus_read_input_callback(ModbusReadCallback cb);
NIMBAL_API void set_modbus_read_holding_callback(ModbusReadCallback cb);
NIMBAL_API void set_modbus_write_callback(ModbusWriteCallback cb);
NIMBAL_API void set_modbus_operation_callback(ModbusOperationCallback cb);
NIMBAL_API void set_dfu_state_callback(DfuStateCallback cb);
NIMBAL_API void set_dfu_progress_callback(DfuProgressCallback cb);

/* ---- Device handles ----------------------------------------------------- */

/* One open connection. Opaque; released by modbus_close, protobuf_close or
 * close_device_handler. Must not be released while a call on it runs. */
typedef struct DeviceHandler DeviceHandler;

/* A handle whose CAN 2.0 or CAN FD frames travel through the opened adapter or
 * the host's CAN callbacks. Refuses PROTOCOL_MODBUS and PROTOCOL_PROTOBUF (and
 * numbers above 5) with NULL. master_id is kept only for PROTOCOL_CAN_FD. */
NIMBAL_API DeviceHandler* init_device_handler(ProtocolType protocol, uint8_t master_id);
/* As init_device_handler, and records the hardware type of one slave.
 * NULL for slave_id above 247 or hardware_type above 14. */
NIMBAL_API DeviceHandler* init_device_handler_with_hw_type(ProtocolType protocol, uint8_t master_id,
                                                           uint8_t slave_id, CHardwareType hardware_type);
/* As init_device_handler, also keeping the CAN arbitration and data bit rates. */
NIMBAL_API DeviceHandler* init_device_handler_can(ProtocolType protocol, uint8_t master_id, uint32_t arb_baudrate,
                                                  uint32_t data_baudrate);
/* Note the order: slave id third, hardware type last. */
NIMBAL_API DeviceHandler* init_device_handler_can_with_hw_type(ProtocolType protocol, uint8_t master_id,
                                                               uint8_t slave_id, uint32_t arb_baudrate,
                                                               uint32_t data_baudrate,
                                                               CHardwareType hardware_type);
/* Opens a Modbus RTU connection on a serial port (8N1); NULL on failure
 * (missing or busy port). Blocks until the port is open. */
NIMBAL_API DeviceHandler* modbus_open(const char* port, uint32_t baudrate);
/* Opens the protobuf link of a first-generation hand on a serial port; a
 * baudrate of 0 means 115200. NULL for a NULL port, a slave_id above 247, or a
 * port that cannot be opened (logged). Blocks until the port is open. */
NIMBAL_API DeviceHandler* protobuf_open(const char* port, uint8_t slave_id, uint32_t baudrate);
/* Closes the connection after the operations already waiting on it, and frees
 * the handle. NULL does nothing. */
NIMBAL_API void modbus_close(DeviceHandler* handle);
/* Same as modbus_close. */
NIMBAL_API void protobuf_close(DeviceHandler* handle);
/* Frees a handle. PROTOCOL_MODBUS and PROTOCOL_PROTOBUF close the connection
 * first; PROTOCOL_CAN and PROTOCOL_CAN_FD close the process-wide CAN adapters
 * afterwards (also for other handles using them), except, from inside the
 * host's CAN callbacks, the adapter carrying CAN traffic: it stays open (a
 * warning in the log). NULL does nothing. */
NIMBAL_API void close_device_handler(DeviceHandler* handle, ProtocolType protocol);

/* ---- Motor status and finger motion ------------------------------------- */

/* Six finger motors, index i = Finger i + 1 (Thumb, ThumbAux, Index, Middle,
 * Ring, Pinky). Values in the slave's unit mode (Normalized: positions 0..1000,
 * speeds and currents -1000..1000). States: 0..3 as reported, 255 otherwise. */
typedef struct CMotorStatusData {
  uint16_t positions[6];
  int16_t speeds[6];
  int16_t currents[6];
  uint8_t states[6];
} CMotorStatusData;

/* Reads the motor status; NULL on failure. Release with free_motor_status_data. */
NIMBAL_API CMotorStatusData* nimbal_get_motor_status(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API void free_motor_status_data(CMotorStatusData* status);

/* Finger commands return at once; the command runs in the background and its
 * outcome is not reported. Values are clamped to their ranges. Nothing is sent
 * for a NULL handle, a finger outside 1..6, a NULL array or a count other
 * than 6. Arrays are copied before the call returns. */
NIMBAL_API void nimbal_set_finger_position(DeviceHandler* handle, uint8_t slave_id, Finger finger, uint16_t position);
NIMBAL_API void nimbal_set_finger_positions(DeviceHandler* handle, uint8_t slave_id, const uint16_t* positions,
                                            size_t count);
NIMBAL_API void nimbal_set_finger_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger, int16_t speed);
NIMBAL_API void nimbal_set_finger_speeds(DeviceHandler* handle, uint8_t slave_id, const int16_t* speeds,
                                         size_t count);
NIMBAL_API void nimbal_set_finger_current(DeviceHandler* handle, uint8_t slave_id, Finger finger, int16_t current);
NIMBAL_API void nimbal_set_finger_currents(DeviceHandler* handle, uint8_t slave_id, const int16_t* currents,
                                           size_t count);
NIMBAL_API void nimbal_set_finger_pwm(DeviceHandler* handle, uint8_t slave_id, Finger finger, int16_t pwm);
NIMBAL_API void nimbal_set_finger_pwms(DeviceHandler* handle, uint8_t slave_id, const int16_t* pwms, size_t count);
NIMBAL_API void nimbal_set_finger_position_with_millis(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                                       uint16_t position, uint16_t milliseconds);
/* Position and speed go to the hand unchanged (no clamp, no scaling). */
NIMBAL_API void nimbal_set_finger_position_with_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                                      uint16_t position, uint16_t speed);
NIMBAL_API void nimbal_set_finger_positions_and_durations(DeviceHandler* handle, uint8_t slave_id,
                                                          const uint16_t* positions, const uint16_t* durations,
                                                          size_t count);
NIMBAL_API void nimbal_set_finger_positions_and_speeds(DeviceHandler* handle, uint8_t slave_id,
                                                       const uint16_t* positions, const uint16_t* speeds,
                                                       size_t count);

/* ---- Action sequences ----------------------------------------------------- */

/* Gestures the hand stores and plays back: 1-6 the default gestures, 7-9
 * custom gestures 22-24, 10-30 custom gestures 1-21. */
typedef uint8_t ActionId;
#define ACTION_DEFAULT_GESTURE_OPEN ((ActionId)1)
#define ACTION_DEFAULT_GESTURE_FIST ((ActionId)2)
#define ACTION_DEFAULT_GESTURE_PINCH_TWO ((ActionId)3)
#define ACTION_DEFAULT_GESTURE_PINCH_THREE ((ActionId)4)
#define ACTION_DEFAULT_GESTURE_PINCH_SIDE ((ActionId)5)
#define ACTION_DEFAULT_GESTURE_POINT ((ActionId)6)

/* Stores row_count rows, back to back in `rows`, under action_id (1..30).
 * long_format: rows of 27 values, at most 32 rows (hardware types from
 * HW_TESSO1_ADVANCED); else rows of 20 values, at most 8 rows (types 0-2).
 * The rows are copied before the call returns; the store runs in the
 * background. Starts nothing for a NULL handle or rows, an action id outside
 * 1..30 or too many rows. A row length the slave does not take is refused by
 * the operation, which then sends nothing. */
NIMBAL_API void nimbal_set_action_sequence(DeviceHandler* handle, uint8_t slave_id, bool long_format,
                                           uint8_t action_id, const uint16_t* rows, size_t row_count);
/* Runs a stored sequence; starts nothing for an action id outside 1..30. */
NIMBAL_API void nimbal_run_action_sequence(DeviceHandler* handle, uint8_t slave_id, uint8_t action_id);

/* ---- Finger settings ----------------------------------------------------- */

/* Settings cross as the hand's raw 16-bit values in every unit mode: never
 * scaled, never range-checked. Getters read the hand (0 on failure, and for a
 * NULL handle or a finger outside 1..6); the four limit getters and setters
 * need the Modbus register link. Setters return at once and start nothing for
 * a NULL handle or a finger outside 1..6. */
NIMBAL_API uint16_t nimbal_get_finger_min_position(DeviceHandler* handle, uint8_t slave_id, Finger finger);
NIMBAL_API uint16_t nimbal_get_finger_max_position(DeviceHandler* handle, uint8_t slave_id, Finger finger);
NIMBAL_API uint16_t nimbal_get_finger_max_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger);
NIMBAL_API uint16_t nimbal_get_finger_max_current(DeviceHandler* handle, uint8_t slave_id, Finger finger);
NIMBAL_API uint16_t nimbal_get_finger_protected_current(DeviceHandler* handle, uint8_t slave_id, Finger finger);
NIMBAL_API uint16_t nimbal_get_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id);
/* The mode the hand holds; the library's own (cached) mode is not changed. */
NIMBAL_API FingerUnitMode nimbal_get_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API void nimbal_set_finger_min_position(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                               uint16_t value);
NIMBAL_API void nimbal_set_finger_max_position(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                               uint16_t value);
NIMBAL_API void nimbal_set_finger_max_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger, uint16_t value);
NIMBAL_API void nimbal_set_finger_max_current(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                              uint16_t value);
NIMBAL_API void nimbal_set_finger_protected_current(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                                    uint16_t current);
/* Over CAN 2.0 the current is limited to 1000. */
NIMBAL_API void nimbal_set_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id, uint16_t current);
/* Motion commands follow the new mode once the hand has taken it. A mode
 * other than FINGER_UNIT_NORMALIZED or FINGER_UNIT_PHYSICAL starts nothing. */
NIMBAL_API void nimbal_set_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id, FingerUnitMode mode);

/* ---- Peripheral switches, force level and voltage ------------------------- */

/* Grip force level of first-generation hands (types 0-2). */
typedef uint8_t HandForceLevel;
/* Enumerators rather than macros, so the names stay usable in scopes of
 * their own (a C++ namespace may declare the same names). */
enum { FORCE_LEVEL_SMALL = 1, FORCE_LEVEL_NORMAL = 2, FORCE_LEVEL_FULL = 3 };

/* Getters read the hand: false or 0 on failure (a failure and a reading of 0
 * look alike). Setters return at once; the change runs in the background. */
NIMBAL_API bool get_led_enabled(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API bool get_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API bool get_vibration_enabled(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API void set_led_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled);
NIMBAL_API void set_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled);
NIMBAL_API void set_vibration_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled);
/* Supply voltage of a first-generation hand as it reports it. */
NIMBAL_API uint16_t nimbal_get_voltage(DeviceHandler* handle, uint8_t slave_id);
/* FORCE_LEVEL_ value of a first-generation hand, 0 on failure. */
NIMBAL_API HandForceLevel nimbal_get_force_level(DeviceHandler* handle, uint8_t slave_id);
/* Starts nothing for a level outside 1..3. */
NIMBAL_API void nimbal_set_force_level(DeviceHandler* handle, uint8_t slave_id, HandForceLevel level);

/* ---- System functions ------------------------------------------------------ */

/* What the handle stores (no device traffic): the serial bit rate (0 for CAN
 * handles), the CAN arbitration and data bit rates (0 for serial handles) and
 * the protocol (PROTOCOL_MODBUS for a NULL handle). */
NIMBAL_API uint32_t nimbal_get_baudrate(DeviceHandler* handle);
NIMBAL_API uint32_t nimbal_get_can_arb_baudrate(DeviceHandler* handle);
NIMBAL_API uint32_t nimbal_get_can_data_baudrate(DeviceHandler* handle);
NIMBAL_API ProtocolType nimbal_get_protocol_type(DeviceHandler* handle);
/* A new copy of the port name, NULL for a handle without one. The host
 * releases it with free(). */
NIMBAL_API char* nimbal_get_port_name(DeviceHandler* handle);
/* Records the hardware type of one slave in the handle before it returns;
 * later calls on the slave follow it. Nothing for a type above 14 or a slave
 * id above 247. */
NIMBAL_API void nimbal_set_hardware_type(DeviceHandler* handle, uint8_t slave_id, CHardwareType hardware_type);

/* The rates the hand uses: RS-485 in bit/s, CAN FD data rate in kbit/s; 0 on
 * failure. */
NIMBAL_API uint32_t nimbal_get_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API uint16_t nimbal_get_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id);
/* These change the hand, never the handle: reopen or re-address the hand once
 * it has taken the change. First-generation hands (types 0-2) are restarted
 * after a change over the Modbus register link; over CAN 2.0 an id change
 * always ends with a restart.
 * RS-485 rates: 19200, 57600, 115200, 460800, 1000000, 2000000, 4000000,
 * 5000000, 6000000 bit/s. CAN FD rates: 100, 125, 200, 250, 400, 500, 800,
 * 1000, 2000, 4000, 5000 kbit/s, not on first-generation hands (types 0-2).
 * Any other rate is refused and nothing is sent. New slave ids: 1..247 on the
 * register link, 0..14 over CAN 2.0. */
NIMBAL_API void nimbal_set_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id, uint32_t baud_bps);
NIMBAL_API void nimbal_set_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id, uint32_t baud_kbps);
NIMBAL_API void nimbal_set_slave_id(DeviceHandler* handle, uint8_t slave_id, uint8_t new_slave_id);

/* Raw reads on a Modbus RTU handle only: one attempt, no log line. The slave
 * has 100 ms to answer. After a time-out, or a reply broken before its end, a
 * read of that slave that asks for something else may first wait up to one
 * more 100 ms window, so that the late reply is not taken for its own. When
 * the failed request was sent again and that repeat was answered (the
 * library's own retries do this), the wait lasts until one window after the
 * repeat's own 100 ms limit: up to 200 ms after the repeat was sent. 0 with
 * `count` values in out_values, else -1 and out_values untouched. */
NIMBAL_API int32_t nimbal_read_holding_registers(DeviceHandler* handle, uint8_t slave_id, uint16_t address,
                                                 uint16_t count, uint16_t* out_values);
NIMBAL_API int32_t nimbal_read_input_registers(DeviceHandler* handle, uint8_t slave_id, uint16_t address,
                                               uint16_t count, uint16_t* out_values);

/* ---- Factory functions and LED information ------------------------------- */

/* Lit channels: red 1, green 2, blue 4. */
enum {
  LED_COLOR_UNCHANGED = 0,
  LED_COLOR_R = 1,
  LED_COLOR_G = 2,
  LED_COLOR_RG = 3,
  LED_COLOR_B = 4,
  LED_COLOR_RB = 5,
  LED_COLOR_GB = 6,
  LED_COLOR_RGB = 7
};
enum {
  LED_MODE_UNUSED = 0,
  LED_MODE_SHUTDOWN = 1,
  LED_MODE_KEEP = 2,
  LED_MODE_BLINK = 3,
  LED_MODE_ONE_SHOT = 4,
  LED_MODE_BLINK0_5HZ = 5,
  LED_MODE_BLINK2HZ = 6
};
#define BUTTON_PRESS_UNUSED ((uint8_t)0)
#define BUTTON_PRESS_SINGLE ((uint8_t)1)
#define BUTTON_PRESS_DUAL ((uint8_t)2)

/* LED colour (LED_COLOR_) and mode (LED_MODE_). Release with free_led_info. */
typedef struct CLedInfo {
  uint8_t color;
  uint8_t mode;
} CLedInfo;

/* The hand's button: BUTTON_PRESS_ value; timestamp 0 over Modbus; reserved
 * always 0. Release with free_button_event. */
typedef struct CButtonEvent {
  uint32_t timestamp;
  uint32_t reserved;
  uint8_t press_status;
} CButtonEvent;

/* Raw turbo values. Release with free_turbo_config. */
typedef struct CTurboConfig {
  uint16_t turbo_value_1;
  uint16_t turbo_value_2;
} CTurboConfig;

/* Getters: NULL or false on failure. */
NIMBAL_API CLedInfo* nimbal_get_led_info(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API CButtonEvent* nimbal_get_button_event(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API CTurboConfig* nimbal_get_turbo_config(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API bool nimbal_get_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id);
NIMBAL_API bool nimbal_get_auto_calibration(DeviceHandler* handle, uint8_t slave_id);
/* The backlash values of the six finger motors (Modbus register link): a new
 * array of *out_count values (out_count may be NULL), which the host releases
 * with free(). NULL on failure, *out_count then unchanged; an empty reply
 * gives NULL with *out_count 0. */
NIMBAL_API uint16_t* nimbal_factory_get_backlash(DeviceHandler* handle, uint8_t slave_id, uint16_t* out_count);
/* Commands return at once and run in the background. An automatic-calibration
 * change restarts a first-generation hand (types 0-2) on the register link. */
NIMBAL_API void nimbal_set_turbo_config(DeviceHandler* handle, uint8_t slave_id, uint16_t turbo_value_1,
                                        uint16_t turbo_value_2);
NIMBAL_API void nimbal_set_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled);
NIMBAL_API void nimbal_set_auto_calibration(DeviceHandler* handle, uint8_t slave_id, bool enabled);
NIMBAL_API void nimbal_send_calibrate_position(DeviceHandler* handle, uint8_t slave_id);
/* Register link only. */
NIMBAL_API void nimbal_reset_default_gesture(DeviceHandler* handle, uint8_t slave_id);
/* The register link (Modbus RTU or CAN FD) or CAN 2.0; not the protobuf link. */
NIMBAL_API void nimbal_reset_default_settings(DeviceHandler* handle, uint8_t slave_id);
/* Register link only; exactly six values (count 6), copied before the call
 * returns. */
NIMBAL_API void nimbal_factory_set_backlash(DeviceHandler* handle, uint8_t slave_id, const uint16_t* values,
                                            uint32_t count);
/* Register link only; finger_id 0..5 (others are refused with nothing sent). */
NIMBAL_API void nimbal_factory_backlash_self_check(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_id);
/* NULL does nothing. */
NIMBAL_API void free_led_info(CLedInfo* info);
NIMBAL_API void free_button_event(CButtonEvent* event);
NIMBAL_API void free_turbo_config(CTurboConfig* config);

/* ---- Device information ------------------------------------------------ */

typedef uint8_t HandSide;
#define HAND_SIDE_LEFT ((HandSide)0)
#define HAND_SIDE_RIGHT ((HandSide)1)

/* What a hand says about itself. hardware_type is one of the HW_ values; the
 * texts are never NULL (hardware_version is always empty). Release with
 * free_device_info. */
typedef struct CDeviceInfo {
  SkuType sku_type;
  HandSide hand_type;
  CHardwareType hardware_type;
  char* serial_number;
  char* firmware_version;
  char* hardware_version;
} CDeviceInfo;

/* Where a detected hand answered: protocol, serial port, bit rate (bit/s) and
 * slave id. Release with free_device_config. */
typedef struct CDeviceConfig {
  ProtocolType protocol;
  char* port_name;
  uint32_t baudrate;
  uint8_t slave_id;
} CDeviceConfig;

/* Reads SKU, serial number and firmware version, and records the hardware
 * type they name for the slave (later calls on the slave follow it). NULL on
 * failure. */
NIMBAL_API CDeviceInfo* nimbal_get_device_info(DeviceHandler* handle, uint8_t slave_id);
/* The touch vendor of a tactile slave, read from the hand once and then
 * remembered; TOUCH_VENDOR_UNKNOWN for other slaves and on failure. */
NIMBAL_API TouchVendor nimbal_get_touch_vendor(DeviceHandler* handle, uint8_t slave_id);
/* NULL does nothing. */
NIMBAL_API void free_device_info(CDeviceInfo* info);
NIMBAL_API void free_device_config(CDeviceConfig* config);

/* Which functions suit a hardware type. The device_info_ forms answer false
 * for NULL. The pressure hand (HW_TESSO2_TOUCH_PRESSURE) counts for
 * device_info_uses_tesso2_touch_api but not for nimbal_uses_tesso2_touch_api,
 * which leaves it to nimbal_uses_pressure_touch_api. */
NIMBAL_API bool device_info_is_touch(const CDeviceInfo* info);
NIMBAL_API bool device_info_uses_tesso1_motor_api(const CDeviceInfo* info);
NIMBAL_API bool device_info_uses_tesso1_touch_api(const CDeviceInfo* info);
NIMBAL_API bool device_info_uses_tesso2_motor_api(const CDeviceInfo* info);
NIMBAL_API bool device_info_uses_tesso2_touch_api(const CDeviceInfo* info);
NIMBAL_API bool nimbal_uses_tesso1_motor_api(CHardwareType hardware_type);
NIMBAL_API bool nimbal_uses_tesso1_touch_api(CHardwareType hardware_type);
NIMBAL_API bool nimbal_uses_tesso2_touch_api(CHardwareType hardware_type);
NIMBAL_API bool nimbal_uses_pressure_touch_api(CHardwareType hardware_type);

/* ---- Tactile sensors ---------------------------------------------------- */

/* Touch fingers are numbered 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky (not
 * Finger values), in every touch record, in the index of
 * nimbal_get_single_touch_status and in bits 0-4 of a finger mask. The
 * sensor values are passed on unscaled; fields a hand's layout lacks are 0.
 * Getters return NULL on failure and for a NULL handle. */
typedef struct CTouchFingerItem {
  uint16_t normal1;
  uint16_t normal2;
  uint16_t normal3;
  uint16_t tangential1;
  uint16_t tangential2;
  uint16_t tangential3;
  uint16_t dir1;
  uint16_t dir2;
  uint16_t dir3;
  uint32_t self_proximity1;
  uint32_t self_proximity2;
  uint32_t mutual_proximity;
  uint16_t status;
} CTouchFingerItem;

/* All five fingers, thumb first. */
typedef struct CTouchFingerData {
  CTouchFingerItem items[5];
} CTouchFingerData;

/* Raw capacitive channels, 24 bits each. Channels per finger: 7, 11, 11, 11, 7
 * on HW_TESSO1_TOUCH and HW_TESSO1_ADVANCED_TOUCH, 6 each on HW_TESSO2_TOUCH;
 * the entries beyond a finger's count are 0. */
typedef struct CTouchRawData {
  uint32_t thumb[7];
  uint32_t index[11];
  uint32_t middle[11];
  uint32_t ring[11];
  uint32_t pinky[7];
} CTouchRawData;

/* Release with free_touch_finger_data. */
NIMBAL_API CTouchFingerData* nimbal_get_touch_status(DeviceHandler* handle, uint8_t slave_id);
/* index 0..4; NULL for 5 and above without contacting the hand. Release with
 * free_touch_finger_item. */
NIMBAL_API CTouchFingerItem* nimbal_get_single_touch_status(DeviceHandler* handle, uint8_t slave_id, uint8_t index);
/* Capacitive hands only (and a touch vendor not known to be another kind).
 * Release with free_touch_raw_data. */
NIMBAL_API CTouchRawData* nimbal_get_touch_raw_data(DeviceHandler* handle, uint8_t slave_id);
/* NULL does nothing. */
NIMBAL_API void free_touch_finger_data(CTouchFingerData* data);
NIMBAL_API void free_touch_finger_item(CTouchFingerItem* item);
NIMBAL_API void free_touch_raw_data(CTouchRawData* data);

/* The sensor kind of a hardware type (TOUCH_SENSOR_*), and whether it has
 * touch sensors at all. Pure; any value is accepted. */
NIMBAL_API TouchSensorType nimbal_get_touch_sensor_type(CHardwareType hardware_type);
NIMBAL_API bool nimbal_is_touch_device(CHardwareType hardware_type);

/* Enable (bit set) or disable, calibrate and reset the sensors of the fingers
 * in finger_mask. Commands return at once and report nothing; the _with_status
 * forms wait and return 0 when the hand acknowledged every request, -1
 * otherwise. Over CAN 2.0 only bits 0-4 count; a hand of HW_TESSO2_TOUCH_PRESSURE
 * also takes bit 5, one of HW_TESSO2_TOUCH_FORCE3D only bits 0-3. */
NIMBAL_API void nimbal_enable_touch_sensor(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_mask);
NIMBAL_API int32_t nimbal_enable_touch_sensor_with_status(DeviceHandler* handle, uint8_t slave_id,
                                                          uint8_t finger_mask);
NIMBAL_API void nimbal_calibrate_touch_sensor(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_mask);
NIMBAL_API int32_t nimbal_calibrate_touch_sensor_with_status(DeviceHandler* handle, uint8_t slave_id,
                                                             uint8_t finger_mask);
NIMBAL_API void nimbal_reset_touch_sensor(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_mask);

/* Three-axis force array of one force finger (0..3): entry i is the finger's
 * i-th 32-bit value split into its upper (high) and lower (low) 16 bits;
 * count is the number of filled entries. */
typedef struct CForce3dFingerArray {
  struct {
    uint16_t high;
    uint16_t low;
  } values[31];
  uint16_t count;
} CForce3dFingerArray;

/* Three-axis force summary: entry k holds the high and low byte of input
 * register 7100 + 2k and the value of register 7101 + 2k. */
typedef struct CForce3dTouchSummary {
  struct {
    uint8_t high_byte;
    uint8_t low_byte;
    uint16_t value;
  } items[4];
} CForce3dTouchSummary;

/* Array-pressure sensor: status word, flag, and count (at most 25) values. */
typedef struct CArrayPressureTouchData {
  uint16_t status;
  bool flag;
  uint16_t values[25];
  uint16_t count;
} CArrayPressureTouchData;

/* Release with free_force3d_finger_array. */
NIMBAL_API CForce3dFingerArray* nimbal_get_force3d_finger_array(DeviceHandler* handle, uint8_t slave_id,
                                                                uint8_t finger);
/* Release with free_force3d_touch_summary. */
NIMBAL_API CForce3dTouchSummary* nimbal_get_force3d_touch_summary(DeviceHandler* handle, uint8_t slave_id);
/* Release with free_array_pressure_touch_data. */
NIMBAL_API CArrayPressureTouchData* nimbal_get_array_pressure_touch_data(DeviceHandler* handle, uint8_t slave_id);
/* Puts the array-pressure sensor to sleep (true) or wakes it; returns at once. */
NIMBAL_API void nimbal_set_array_pressure_sleep(DeviceHandler* handle, uint8_t slave_id, bool sleep);
/* NULL does nothing. */
NIMBAL_API void free_force3d_finger_array(CForce3dFingerArray* data);
NIMBAL_API void free_force3d_touch_summary(CForce3dTouchSummary* data);
NIMBAL_API void free_array_pressure_touch_data(CArrayPressureTouchData* data);

/* ---- Ring buffers ----------------------------------------------------------- */

/* Queues that data collectors fill in the background and the host drains.
 * Each buffer has one lock, held only while items move; any thread may call
 * these functions at any time. A queue holds at most the limit its collector
 * appends with (1000 items): when full, the oldest item is dropped first.
 * `capacity` only reserves room up front (0 reserves nothing); a constructor
 * returns NULL when that room cannot be had.
 *
 * Pops copy at most the caller's maximum, oldest first, into arrays the
 * caller owns; items beyond the maximum stay queued for the next pop. A
 * refused pop (-1) takes nothing. The handle must not be used after its
 * release function; NULL is ignored by release and clear functions. */
typedef struct MotorBuffer MotorBuffer;
typedef struct TouchBuffer TouchBuffer;
typedef struct PressureSummaryBuffer PressureSummaryBuffer;
typedef struct PressureDetailedBuffer PressureDetailedBuffer;
typedef struct ArrayPressureBuffer ArrayPressureBuffer;

/* One channel's part of a detailed pressure reading: 9 values for channels
 * 0 to 4, 46 for channel 5; entries after `count` are 0. */
typedef struct CPressureDetailedItem {
  uint8_t count;
  uint16_t values[46];
} CPressureDetailedItem;

/* Motor statuses, one queue. A queued status with fewer than six values in a
 * list pops with 0 in the entries it does not reach. */
NIMBAL_API MotorBuffer* motor_buffer_new(size_t capacity);
NIMBAL_API void motor_buffer_free(MotorBuffer* buffer);
NIMBAL_API void motor_buffer_clear(MotorBuffer* buffer);
/* 0 for NULL. */
NIMBAL_API size_t motor_buffer_len(const MotorBuffer* buffer);
/* 1 empty, 0 not empty, -1 for NULL. */
NIMBAL_API int32_t motor_buffer_is_empty(const MotorBuffer* buffer);
/* 0 with *out_count records written; -1 for a NULL pointer or max_count 0. */
NIMBAL_API int32_t motor_buffer_pop_all(MotorBuffer* buffer, CMotorStatusData* out, size_t max_count,
                                        size_t* out_count);

/* Touch items, one queue per finger (0 thumb .. 4 pinky). */
NIMBAL_API TouchBuffer* touch_buffer_new(size_t capacity);
NIMBAL_API void touch_buffer_free(TouchBuffer* buffer);
NIMBAL_API void touch_buffer_clear(TouchBuffer* buffer);
/* Writes the five queue lengths; 0, or -1 for a NULL pointer. */
NIMBAL_API int32_t touch_buffer_len_all(const TouchBuffer* buffer, size_t out_lengths[5]);
/* Pops every finger in one go: finger i gets at most max_counts[i] items in
 * out[i]; a NULL out[i] or a max_counts[i] of 0 takes nothing from that
 * finger (out_counts[i] 0). 0, or -1 for a NULL pointer argument. */
NIMBAL_API int32_t touch_buffer_pop_all(TouchBuffer* buffer, CTouchFingerItem* const out[5],
                                        const size_t max_counts[5], size_t out_counts[5]);
/* One finger (0..4); the other queues are not touched. -1 for a NULL
 * pointer, max_count 0 or a finger above 4. */
NIMBAL_API int32_t touch_buffer_pop_finger(TouchBuffer* buffer, size_t finger, CTouchFingerItem* out,
                                           size_t max_count, size_t* out_count);

/* Pressure summary values, one queue per channel (0..5); as the touch pops. */
NIMBAL_API PressureSummaryBuffer* pressure_summary_buffer_new(size_t capacity);
NIMBAL_API void pressure_summary_buffer_free(PressureSummaryBuffer* buffer);
NIMBAL_API void pressure_summary_buffer_clear(PressureSummaryBuffer* buffer);
NIMBAL_API int32_t pressure_summary_buffer_pop_all(PressureSummaryBuffer* buffer, uint16_t* const out[6],
                                                   const size_t max_counts[6], size_t out_counts[6]);
/* channel 0..5; -1 above 5. */
NIMBAL_API int32_t pressure_summary_buffer_pop_finger(PressureSummaryBuffer* buffer, size_t channel, uint16_t* out,
                                                      size_t max_count, size_t* out_count);

/* Detailed pressure items, one queue per channel (0..5); as the touch pops. */
NIMBAL_API PressureDetailedBuffer* pressure_detailed_buffer_new(size_t capacity);
NIMBAL_API void pressure_detailed_buffer_free(PressureDetailedBuffer* buffer);
NIMBAL_API void pressure_detailed_buffer_clear(PressureDetailedBuffer* buffer);
NIMBAL_API int32_t pressure_detailed_buffer_pop_all(PressureDetailedBuffer* buffer,
                                                    CPressureDetailedItem* const out[6], const size_t max_counts[6],
                                                    size_t out_counts[6]);
/* channel 0..5; -1 above 5. */
NIMBAL_API int32_t pressure_detailed_buffer_pop_finger(PressureDetailedBuffer* buffer, size_t channel,
                                                       CPressureDetailedItem* out, size_t max_count,
                                                       size_t* out_count);

/* Array-pressure readings, one queue. */
NIMBAL_API ArrayPressureBuffer* array_pressure_touch_buffer_new(size_t capacity);
NIMBAL_API void array_pressure_touch_buffer_free(ArrayPressureBuffer* buffer);
NIMBAL_API void array_pressure_touch_buffer_clear(ArrayPressureBuffer* buffer);
/* 0 for NULL. */
NIMBAL_API size_t array_pressure_touch_buffer_len(const ArrayPressureBuffer* buffer);
/* The number of records written (0 for max_count 0, which takes nothing);
 * -1 when buffer or out is NULL. */
NIMBAL_API int32_t array_pressure_touch_buffer_pop_all(ArrayPressureBuffer* buffer, CArrayPressureTouchData* out,
                                                       size_t max_count);

/* ---- Data collectors ------------------------------------------------------ */

/* A collector samples one slave's motor status, and one kind of tactile data
 * every n-th time, on an operating-system thread of its own while it runs,
 * and appends what it reads to the buffers given to its constructor (at most
 * 1000 items per queue). Frequencies are in Hz; `motor_frequency` must be at
 * least 1, a tactile frequency of 0 or above the motor frequency reads no
 * tactile data. The collector keeps its own references to the handle's
 * connection and to the buffers: closing the handle or releasing a buffer
 * while it runs is safe. Constructors return NULL for a NULL handle or
 * buffer or a motor frequency of 0; the new collector is not running.
 *
 * Start returns 0 also when the collector already has a thread that has not
 * been waited for (then it starts nothing): restart a stopped collector with
 * stop, wait, start. Stop returns at once; the thread ends within one pass
 * and one sleep of at most 5 ms. Wait does not stop the collector: it blocks
 * until the thread has ended, that is until the collector is stopped (from
 * another thread when it is running), and returns at once when no thread is
 * left to wait for. Free stops the collector, then waits. Start, stop and
 * wait return 0, or -1 for NULL (start also when the thread cannot be
 * started); data_collector_is_running returns 1, 0, or -1 for NULL.
 *
 * Host callbacks of a collector's reads run on its thread, or on a CAN FD
 * handle on a library worker thread while its thread waits; calls from them
 * count as calls from its thread. Called there for that collector, stop works
 * as always; start does nothing and returns 0 (the thread still holds the
 * collector); wait logs the join failure at Error and returns 0 without
 * waiting; free stops the collector and releases the handle without waiting,
 * and the thread ends once the callback has returned.
 * None of these waits for a wait or free under way on another thread, and a
 * wait or free from another thread still waits until the thread has ended. */
typedef struct DataCollectorHandle DataCollectorHandle;

NIMBAL_API DataCollectorHandle* data_collector_new_basic(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                         uint8_t slave_id, uint32_t motor_frequency,
                                                         int32_t enable_stats);
NIMBAL_API DataCollectorHandle* data_collector_new_capacitive(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                              TouchBuffer* touch_buffer, uint8_t slave_id,
                                                              uint32_t motor_frequency, uint32_t touch_frequency,
                                                              int32_t enable_stats);
NIMBAL_API DataCollectorHandle* data_collector_new_pressure_summary(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                                    PressureSummaryBuffer* summary_buffer,
                                                                    uint8_t slave_id, uint32_t motor_frequency,
                                                                    uint32_t touch_frequency, int32_t enable_stats);
NIMBAL_API DataCollectorHandle* data_collector_new_pressure_detailed(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                                     PressureDetailedBuffer* detailed_buffer,
                                                                     uint8_t slave_id, uint32_t motor_frequency,
                                                                     uint32_t touch_frequency, int32_t enable_stats);
/* Summary values every motor/touch_frequency passes, detailed values every
 * motor/detailed_frequency passes (both in one pass when both are due). */
NIMBAL_API DataCollectorHandle* data_collector_new_pressure_hybrid(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                                   PressureSummaryBuffer* summary_buffer,
                                                                   PressureDetailedBuffer* detailed_buffer,
                                                                   uint8_t slave_id, uint32_t motor_frequency,
                                                                   uint32_t touch_frequency,
                                                                   uint32_t detailed_frequency, int32_t enable_stats);
NIMBAL_API DataCollectorHandle* data_collector_new_array_pressure(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                                  ArrayPressureBuffer* array_buffer, uint8_t slave_id,
                                                                  uint32_t motor_frequency, uint32_t touch_frequency,
                                                                  int32_t enable_stats);
NIMBAL_API int32_t data_collector_start(DataCollectorHandle* collector);
NIMBAL_API int32_t data_collector_stop(DataCollectorHandle* collector);
NIMBAL_API int32_t data_collector_wait(DataCollectorHandle* collector);
NIMBAL_API int32_t data_collector_is_running(const DataCollectorHandle* collector);
NIMBAL_API void data_collector_free(DataCollectorHandle* collector);

/* ---- Links not offered by this build ------------------------------------- */

/* SocketCAN and EtherCAT are not available: these entry points only report it. */
typedef struct CSocketcanDevice {
  char* name;
} CSocketcanDevice;

typedef struct CSocketcanDeviceList {
  CSocketcanDevice* devices; /* NULL when count is 0 */
  size_t count;
} CSocketcanDeviceList;

/* Always false. */
NIMBAL_API bool is_socketcan_available(void);
/* Always an empty list (never NULL); release with free_socketcan_device_list. */
NIMBAL_API CSocketcanDeviceList* list_socketcan_devices(void);
NIMBAL_API void free_socketcan_device_list(CSocketcanDeviceList* list);
/* Always -1. */
NIMBAL_API int32_t init_socketcan_can(const char* interface_name, uint32_t bitrate);
/* Always -1. */
NIMBAL_API int32_t init_socketcan_canfd(const char* interface_name, uint32_t arb_bitrate, uint32_t data_bitrate);
NIMBAL_API void close_socketcan(void);

/* Logs the machine's USB serial ports at LOG_LEVEL_DEBUG, so they show only
 * with logging at LOG_LEVEL_DEBUG or LOG_LEVEL_TRACE; a failed listing is
 * logged at LOG_LEVEL_INFO. */
NIMBAL_API void list_available_ports(void);

/* Each logs that EtherCAT is unavailable (nothing for a NULL first argument). */
NIMBAL_API void ethercat_reserve_master(void* master);
NIMBAL_API void ethercat_setup_sdo(void* master);
NIMBAL_API void ethercat_start_loop(void* master);
NIMBAL_API void ethercat_stop_loop(void* master);
NIMBAL_API void ethercat_start_dfu(void* master);

/* ---- Firmware update ---------------------------------------------------- */

/* Updates the firmware of one slave from the image file at firmware_path (its
 * bytes are used unchanged as the file's name). Blocks for the start of the
 * update: over CAN 2.0 and CAN FD for the whole transfer; over a serial link
 * until the transfer has been handed to background tasks. A handle on the
 * protobuf link, or a slave of hardware type 0 to 2, gets the first-generation
 * update: over Modbus it waits ota_wait_secs for the hand to reach its
 * bootloader; on the protobuf link ota_wait_secs only bounds the tries to
 * re-open the port after the hand's restart (one each 0.2 s, up to
 * 5 * ota_wait_secs, at least 15).
 * Every other slave gets the second-generation update. Course and
 * end (DFU_STATE_COMPLETED or DFU_STATE_ABORTED) reach the host only through
 * the DFU callbacks, possibly after the call has returned. A serial handle's
 * link stays closed afterwards; open a new handle once the update has ended.
 * A second start for a slave whose update runs is refused. NULL arguments do
 * nothing. */
NIMBAL_API void start_dfu(DeviceHandler* handle, uint8_t slave_id, const char* firmware_path, uint64_t ota_wait_secs);
/* Aborts the slave's update, waiting while a start for it runs (a CAN
 * transfer is stopped between two exchanges). A finished update stays
 * finished. Does nothing from inside a DFU callback of the same slave. */
NIMBAL_API void stop_dfu(uint8_t slave_id);

/* ---- ZQWL USB-CAN adapter ----------------------------------------------- */

/* One ZQWL adapter found by list_zqwl_devices. */
typedef struct CZqwlDevice {
  uint16_t device_type; /* the adapter model: its USB product id, 0x0100 to 0x0105 */
  char* port_name;      /* owned by the list; "" when the name holds a NUL */
  uint16_t vendor_id;   /* always 0x3562 */
  uint16_t product_id;  /* same as device_type */
  bool canfd;           /* the model carries CAN FD */
  uint8_t channel_count;
} CZqwlDevice;

/* The list, its rows and their port names are released together by
 * free_zqwl_device_list only. */
typedef struct CZqwlDeviceList {
  CZqwlDevice* devices; /* NULL when count is 0 */
  size_t count;
} CZqwlDeviceList;

/* Opens the adapter on `port` (closing one open on another port, reusing it
 * unchanged on the same port) and carries the library's CAN 2.0 traffic
 * through it from then on, in place of the host's CAN callbacks. The rate must
 * be one the adapter also accepts as a data rate (100000 to 1000000). Blocks
 * for the adapter's start-up. 0 on success, -1 on failure (logged); after a
 * failure CAN traffic goes to the host's CAN callbacks. */
NIMBAL_API int32_t init_zqwl_can(const char* port, uint32_t arb_baudrate);
/* As init_zqwl_can for CAN FD, with its data rate. */
NIMBAL_API int32_t init_zqwl_canfd(const char* port, uint32_t arb_baudrate, uint32_t data_baudrate);
/* Closes the adapter for every user in the process; CAN traffic goes to the
 * host's CAN callbacks again. Nothing happens when none is open. Called from
 * inside the host's CAN callbacks while the adapter carries CAN traffic, the
 * close is refused (a warning in the log) and the adapter stays open. */
NIMBAL_API void close_zqwl(void);
/* The adapters plugged in now (never NULL; empty when the listing fails). */
NIMBAL_API CZqwlDeviceList* list_zqwl_devices(void);
/* NULL does nothing. */
NIMBAL_API void free_zqwl_device_list(CZqwlDeviceList* list);

/* ---- Detected devices ---------------------------------------------------- */

/* One hand found by discovery, and where it was found. */
typedef struct CDetectedDevice {
  ProtocolType protocol;  /* PROTOCOL_MODBUS, PROTOCOL_CAN, PROTOCOL_CAN_FD or PROTOCOL_PROTOBUF */
  char* port_name;        /* serial port, or "halvex:N" for channel N of the Halvex adapter */
  uint8_t slave_id;
  uint32_t baudrate;      /* serial rate, or the CAN arbitration rate (bit/s) */
  uint32_t data_baudrate; /* CAN FD data rate (bit/s); 0 otherwise */
  CHardwareType hardware_type; /* 0 also when unknown */
  SkuType sku_type;       /* SKU_MEDIUM_RIGHT also when unknown */
  char* serial_number;    /* NULL when not read */
  char* firmware_version; /* NULL when not read */
} CDetectedDevice;

/* The list, its records and their strings are released together by
 * free_detected_device_list only. */
typedef struct CDetectedDeviceList {
  CDetectedDevice* devices; /* NULL when count is 0 */
  size_t count;
} CDetectedDeviceList;

/* NULL does nothing. */
NIMBAL_API void free_detected_device_list(CDetectedDeviceList* list);

/* Opens a handle on the link the record names: the serial port of a Modbus or
 * protobuf hand, or for CAN and CAN FD the Halvex adapter ("halvex" or
 * "halvex:N") or the ZQWL adapter on the named port. Rates given as 0 default
 * to 115200 (protobuf), 1000000 (CAN arbitration) and 5000000 (CAN FD data);
 * a Modbus rate is used as given. A known hardware type is recorded for the
 * slave. The record is only read. Blocks until the port or adapter is open.
 * NULL on failure (logged); release with close_device_handler and the
 * record's protocol. */
NIMBAL_API DeviceHandler* init_from_detected(const CDetectedDevice* device);

/* Looks for hands on the links of the machine and returns them in the order
 * found. protocol 0 or 255: every link present (Halvex CAN FD, Halvex CAN,
 * ZQWL CAN FD, ZQWL CAN, Modbus, protobuf), stopping after the first scanner
 * that found a hand unless scan_all; PROTOCOL_MODBUS, PROTOCOL_CAN,
 * PROTOCOL_CAN_FD or PROTOCOL_PROTOBUF: that link only (for CAN and CAN FD
 * the ZQWL adapter only when no hand answered behind the Halvex adapter);
 * any other value finds nothing. scan_all false stops each scanner at its
 * first hand. A non-NULL port restricts the serial and ZQWL scans to that
 * port. With protocol 0 or 255 the ports the machine lists decide which
 * scans run, whatever port names: the Modbus and protobuf scans run only
 * when a USB serial port other than a ZQWL adapter is listed, the ZQWL scans
 * only when a ZQWL adapter is listed. So while no USB serial port is listed,
 * a port of another kind (a pseudo-terminal, a built-in UART) is not scanned
 * at all: pass PROTOCOL_MODBUS or PROTOCOL_PROTOBUF to scan it. Scanning
 * closes the CAN adapters, also for handles using them. From inside the
 * host's CAN callbacks the adapter carrying CAN traffic can be neither closed
 * nor restarted (warnings in the log): the scan finds no hand behind it, and
 * an adapter the scan opens stays open.
 * Blocks until the scan ends (it may take seconds). Never NULL; release with
 * free_detected_device_list. */
NIMBAL_API CDetectedDeviceList* nimbal_auto_detect(bool scan_all, const char* port, uint8_t protocol);

/* ---- Device-config detection ---------------------------------------------- */

/* Each searches the given port, or with port NULL every USB serial port of a
 * known USB-to-serial bridge in turn, and returns where the first hand
 * answered, or NULL when none did. Ports held open elsewhere are skipped.
 * Blocks until the search ends: a few hundred milliseconds a port with quick
 * set; with quick clear the slave ids 1 to 247 are asked at every rate, which
 * may take about a minute a port. Release the record with free_device_config.
 *
 * auto_detect_device: a second-generation hand over Modbus, a first-generation
 * one over Modbus, a protobuf hand, then (quick clear) full scans of both
 * generations. */
NIMBAL_API CDeviceConfig* auto_detect_device(const char* port, bool quick);
/* A first-generation hand over Modbus, then a protobuf hand. */
NIMBAL_API CDeviceConfig* auto_detect_modbus_tesso1(const char* port, bool quick);
/* A second-generation hand over Modbus. */
NIMBAL_API CDeviceConfig* auto_detect_modbus_tesso2(const char* port, bool quick);

/* ---- CAN id scan ---------------------------------------------------------- */

/* Asks each candidate slave id in turn, over the CAN 2.0 link the library
 * uses now (an open adapter or the host's CAN callbacks), for its SKU, and
 * returns the first id that answered, or 0 when none did. NULL or count 0
 * scans 1 and 2. Through an adapter, an answer that took longer than
 * timeout_ms (0 included) counts as none; the host's CAN callbacks are called
 * synchronously on the calling thread and their answer is always taken.
 * CAN 2.0 identifiers carry ids 0 to 15: larger candidates are skipped.
 * Blocks until the scan ends. */
NIMBAL_API uint8_t scan_can_devices(const uint8_t* candidate_ids, size_t count, uint64_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* QZ_NIMBAL_SDK_H */
