"""Reads the motor status of a hand on a serial port through ctypes.
   python3 motor_status.py <serial port> [path of libqz_nimbal_sdk.so]"""
import ctypes
import sys


class CMotorStatusData(ctypes.Structure):
    _fields_ = [("positions", ctypes.c_uint16 * 6), ("speeds", ctypes.c_int16 * 6),
                ("currents", ctypes.c_int16 * 6), ("states", ctypes.c_uint8 * 6)]


lib = ctypes.CDLL(sys.argv[2] if len(sys.argv) > 2 else "libqz_nimbal_sdk.so")
lib.modbus_open.restype = ctypes.c_void_p
lib.modbus_open.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
lib.modbus_close.argtypes = [ctypes.c_void_p]
lib.nimbal_get_motor_status.restype = ctypes.POINTER(CMotorStatusData)
lib.nimbal_get_motor_status.argtypes = [ctypes.c_void_p, ctypes.c_uint8]
lib.free_motor_status_data.argtypes = [ctypes.POINTER(CMotorStatusData)]

hand = lib.modbus_open(sys.argv[1].encode(), 115200)
if not hand:
    sys.exit("cannot open a hand on " + sys.argv[1])
status = lib.nimbal_get_motor_status(hand, 1)  # slave 1
if status:
    s = status.contents
    print("positions", list(s.positions))
    print("speeds   ", list(s.speeds))
    print("currents ", list(s.currents))
    print("states   ", list(s.states))
    lib.free_motor_status_data(status)
else:
    print("motor status not available")
lib.modbus_close(hand)
