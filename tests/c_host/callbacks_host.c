/* A C host registers every callback kind and watches the library call them. */
#include "qz_nimbal_sdk.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "callbacks_shim.h"
#include "host_check.h"

/* Compares the error text a shim call left in err with the wanted text; when they differ it prints
   both and counts a failure. */
#define CHECK_TEXT(err, text)                                                             \
  do {                                                                                    \
    if (strcmp((err), (text)) != 0) {                                                     \
      fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, __LINE__, (err), (text)); \
      ++failures;                                                                         \
    }                                                                                     \
  } while (0)

/* What the callbacks saw last, and how they answer. */
static struct {
  /* Counts every callback invocation, so tests can see that exactly one call happened, or that
     none did once the slots are cleared. */
  int calls;
  uint8_t slave;
  uint32_t can_id;
  uint8_t frames;
  uint16_t address;
  uint16_t count;
  uint8_t bytes[600];
  size_t len;
  uint16_t words[16];
  DfuState state;
  float progress;
} seen;
/* Value every callback returns; a nonzero value drives the library's error paths. */
static int next_rc;
/* Length that on_can_rx reports, used to probe the library's 512-byte limit. */
static size_t next_rx_len;

static int on_can_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
  ++seen.calls;
  seen.slave = slave;
  seen.can_id = can_id;
  seen.len = len;
  memcpy(seen.bytes, data, len < sizeof seen.bytes ? len : sizeof seen.bytes);
  return next_rc;
}

/* Always fills 512 bytes with byte i set to i * 7 (byte 40 is 24), whatever length it reports. It
   answers with id expected + 1 so the test sees the id come back. */
static int on_can_rx(uint8_t slave, uint32_t expected, uint8_t frames, uint32_t *out_id, uint8_t *out,
                     size_t *out_len) {
  size_t i;
  ++seen.calls;
  seen.slave = slave;
  seen.can_id = expected;
  seen.frames = frames;
  for (i = 0; i < 512; ++i) out[i] = (uint8_t)(i * 7);
  *out_id = expected + 1;
  *out_len = next_rx_len;
  return next_rc;
}

/* Register i of a read is address * 10 + i, so address 30 with count 3 gives 300, 301 and 302. */
static int on_read(uint8_t slave, uint16_t address, uint16_t *out, uint16_t count) {
  uint16_t i;
  ++seen.calls;
  seen.slave = slave;
  seen.address = address;
  seen.count = count;
  for (i = 0; i < count; ++i) out[i] = (uint16_t)(address * 10 + i);
  return next_rc;
}

static int on_write(uint8_t slave, uint16_t address, const uint16_t *values, uint16_t count) {
  ++seen.calls;
  seen.slave = slave;
  seen.address = address;
  seen.count = count;
  memcpy(seen.words, values, count * sizeof *values);
  return next_rc;
}

static void on_dfu_state(uint8_t slave, DfuState state) {
  ++seen.calls;
  seen.slave = slave;
  seen.state = state;
}

static void on_dfu_progress(uint8_t slave, float progress) {
  ++seen.calls;
  seen.slave = slave;
  seen.progress = progress;
}

/* The host's own Modbus side: CRC-16/MODBUS and a reply to a read request. */
static uint16_t crc16(const uint8_t *p, size_t n) {
  /* Uses the reflected polynomial 0xA001 starting from 0xFFFF; build_reply sends the result low
     byte first. */
  uint16_t crc = 0xFFFF;
  size_t i;
  int b;
  for (i = 0; i < n; ++i) {
    crc ^= p[i];
    for (b = 0; b < 8; ++b) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
  }
  return crc;
}

/* Bytes 4 and 5 of the request give the register count, high byte first. The reply is slave,
   function, byte count, then register i as the bytes 0xBE and i, then the CRC. A count of 2 gives
   3 + 4 + 2 = 9 bytes. */
static size_t build_reply(const uint8_t *req, uint8_t *reply) {
  uint16_t count = (uint16_t)(req[4] << 8 | req[5]);
  uint16_t i, crc;
  size_t n = 3;
  reply[0] = req[0];
  reply[1] = req[1];
  reply[2] = (uint8_t)(count * 2);
  for (i = 0; i < count; ++i) {
    reply[n++] = 0xBE;
    reply[n++] = (uint8_t)i;
  }
  crc = crc16(reply, n);
  reply[n++] = (uint8_t)(crc & 0xFF);
  reply[n++] = (uint8_t)(crc >> 8);
  return n;
}

/* Holds a copy of the request, the completion and its context for the completer thread, which may
   run after on_operation has returned. */
struct Pending {
  uint8_t request[8];
  ModbusCompletionFn complete;
  void *context;
};

static void *complete_later(void *arg) {
  struct Pending *p = arg;
  uint8_t reply[64];
  size_t n = build_reply(p->request, reply);
  p->complete(reply, (int32_t)n, 0, p->context);
  return NULL;
}

static int inline_mode;
static pthread_t completer;
/* Static so the request copy outlives on_operation. */
static struct Pending pending;

/* With a nonzero next_rc, the code is returned and no completion is made. Otherwise the reply
   comes inline or from a new thread, and a failed pthread_create returns -1. */
static int on_operation(const uint8_t *request, uint32_t len, ModbusCompletionFn complete, void *context) {
  ++seen.calls;
  seen.len = len;
  memcpy(seen.bytes, request, len);
  if (next_rc != 0) return next_rc;
  if (inline_mode) {
    uint8_t reply[64];
    size_t n = build_reply(request, reply);
    complete(reply, (int32_t)n, 0, context);
    return 0;
  }
  memcpy(pending.request, request, 8);
  pending.complete = complete;
  pending.context = context;
  return pthread_create(&completer, NULL, complete_later, &pending) == 0 ? 0 : -1;
}

/* Clears seen and next_rc only; next_rx_len and inline_mode keep their values. */
static void reset(void) {
  memset(&seen, 0, sizeof seen);
  next_rc = 0;
}

int main(void) {
  char err[256];
  uint8_t data[600];
  uint16_t words[16];
  uint32_t id = 0;
  size_t len = 0, i;
  int ok;

  init_logging(LOG_LEVEL_ERROR);
  set_can_tx_callback(on_can_tx);
  set_can_rx_callback(on_can_rx);
  set_modbus_read_input_callback(on_read);
  set_modbus_read_holding_callback(on_read);
  set_modbus_write_callback(on_write);
  set_modbus_operation_callback(on_operation);
  set_dfu_state_callback(on_dfu_state);
  set_dfu_progress_callback(on_dfu_progress);

  /* CAN transmit. */
  reset();
  {
    const uint8_t frame[3] = {0x11, 0x00, 0xFE};
    CHECK(shim_send_can_frame(0x21, 0x18FF50E5u, frame, 3, err, sizeof err) == 0);
    CHECK(seen.calls == 1 && seen.slave == 0x21 && seen.can_id == 0x18FF50E5u && seen.len == 3);
    CHECK(memcmp(seen.bytes, frame, 3) == 0);
    /* The test expects a zero-length send to reach the callback as one zero byte. */
    CHECK(shim_send_can_frame(0x21, 0x7, frame, 0, err, sizeof err) == 0);
    CHECK(seen.len == 1 && seen.bytes[0] == 0);
    /* Any nonzero return becomes -1 with a fixed text that carries no code. */
    next_rc = 1;
    CHECK(shim_send_can_frame(1, 1, frame, 1, err, sizeof err) == -1);
    CHECK_TEXT(err, "CAN TX callback error");
  }

  /* CAN receive: 512 bytes are accepted, 513 refused. */
  reset();
  /* 512 is accepted here, while 513 below is refused even though data has room for 600 bytes. */
  next_rx_len = 512;
  CHECK(shim_receive_can_frame(3, 0x600, 0, &id, data, sizeof data, &len, err, sizeof err) == 0);
  CHECK(seen.slave == 3 && seen.can_id == 0x600 && seen.frames == 0);
  /* 0x601 is the callback's expected + 1. */
  CHECK(id == 0x601 && len == 512);
  ok = 1;
  for (i = 0; i < 512; ++i) ok &= data[i] == (uint8_t)(i * 7);
  CHECK(ok);
  next_rx_len = 8;
  CHECK(shim_receive_can_frame(3, 0x600, 1, &id, data, sizeof data, &len, err, sizeof err) == 0);
  CHECK(len == 8 && seen.frames == 1);
  next_rx_len = 513;
  CHECK(shim_receive_can_frame(3, 0x600, 1, &id, data, sizeof data, &len, err, sizeof err) == -1);
  CHECK_TEXT(err, "CAN receive callback returned an invalid payload length: 513");
  next_rx_len = 4;
  /* This text carries no code, unlike the Modbus read error texts. */
  next_rc = -1;
  CHECK(shim_receive_can_frame(3, 0x600, 1, &id, data, sizeof data, &len, err, sizeof err) == -1);
  CHECK_TEXT(err, "CAN FD read callback error");

  /* Modbus register callbacks. */
  reset();
  CHECK(shim_read_input_registers(7, 30, 3, words, err, sizeof err) == 0);
  CHECK(seen.slave == 7 && seen.address == 30 && seen.count == 3);
  CHECK(words[0] == 300 && words[1] == 301 && words[2] == 302);
  CHECK(shim_read_holding_registers(8, 40, 2, words, err, sizeof err) == 0);
  CHECK(seen.slave == 8 && words[0] == 400 && words[1] == 401);
  /* The read callbacks' code, -5 here, appears in the error text. */
  next_rc = -5;
  CHECK(shim_read_input_registers(7, 30, 1, words, err, sizeof err) == -1);
  CHECK_TEXT(err, "Modbus read input callback error: -5");
  CHECK(shim_read_holding_registers(7, 30, 1, words, err, sizeof err) == -1);
  CHECK_TEXT(err, "Modbus read holding callback error: -5");
  reset();
  {
    const uint16_t values[3] = {1, 0xFFFF, 0x8000};
    CHECK(shim_write_registers(9, 0x100, values, 3, err, sizeof err) == 0);
    CHECK(seen.slave == 9 && seen.address == 0x100 && seen.count == 3);
    CHECK(memcmp(seen.words, values, sizeof values) == 0);
    next_rc = 2;
    CHECK(shim_write_registers(9, 0x100, values, 1, err, sizeof err) == -1);
    CHECK_TEXT(err, "Modbus write callback error");
  }

  /* Modbus operation: completed inline, then from a thread of the host's. */
  reset();
  {
    /* Slave 2, function 3, start 5, count 2, then the CRC of the first six bytes, low byte first. */
    uint8_t request[8] = {0x02, 0x03, 0x00, 0x05, 0x00, 0x02, 0, 0};
    uint16_t crc = crc16(request, 6);
    request[6] = (uint8_t)(crc & 0xFF);
    request[7] = (uint8_t)(crc >> 8);
    inline_mode = 1;
    /* build_reply answers with registers 0xBE00 and 0xBE01, and len counts registers, not bytes. */
    CHECK(shim_modbus_operation(request, 8, words, 16, &len, err, sizeof err) == 0);
    CHECK(seen.len == 8 && memcmp(seen.bytes, request, 8) == 0);
    CHECK(len == 2 && words[0] == 0xBE00 && words[1] == 0xBE01);
    inline_mode = 0;
    /* Cleared so that values left by the inline run cannot pass the check below. */
    words[0] = words[1] = 0;
    CHECK(shim_modbus_operation(request, 8, words, 16, &len, err, sizeof err) == 0);
    /* Joined so the completer thread has finished with pending before the next call reuses it. */
    pthread_join(completer, NULL);
    CHECK(len == 2 && words[0] == 0xBE00 && words[1] == 0xBE01);
    next_rc = 4;
    CHECK(shim_modbus_operation(request, 8, words, 16, &len, err, sizeof err) == -1);
    CHECK_TEXT(err, "Modbus write operation failed with code: 4");
  }

  /* Firmware-update callbacks. */
  reset();
  shim_dfu_state(5, DFU_STATE_COMPLETED);
  CHECK(seen.calls == 1 && seen.slave == 5 && seen.state == DFU_STATE_COMPLETED);
  shim_dfu_progress(6, 0.75f);
  CHECK(seen.calls == 2 && seen.slave == 6 && seen.progress == 0.75f);

  /* NULL clears every slot. */
  set_can_tx_callback(NULL);
  set_can_rx_callback(NULL);
  set_modbus_read_input_callback(NULL);
  set_modbus_read_holding_callback(NULL);
  set_modbus_write_callback(NULL);
  set_modbus_operation_callback(NULL);
  set_dfu_state_callback(NULL);
  set_dfu_progress_callback(NULL);
  reset();
  /* With every slot cleared, each call fails with a not-set text, and seen.calls stays 0, as
     checked at the end. */
  CHECK(shim_send_can_frame(1, 1, data, 1, err, sizeof err) == -1);
  CHECK_TEXT(err, "CAN TX callback not set");
  CHECK(shim_receive_can_frame(1, 1, 1, &id, data, sizeof data, &len, err, sizeof err) == -1);
  CHECK_TEXT(err, "CAN FD read callback not set");
  CHECK(shim_read_input_registers(1, 0, 1, words, err, sizeof err) == -1);
  CHECK_TEXT(err, "Modbus read input callback not set");
  CHECK(shim_read_holding_registers(1, 0, 1, words, err, sizeof err) == -1);
  CHECK_TEXT(err, "Modbus read holding callback not set");
  CHECK(shim_write_registers(1, 0, words, 1, err, sizeof err) == -1);
  CHECK_TEXT(err, "Modbus write callback not set");
  {
    const uint8_t request[8] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    CHECK(shim_modbus_operation(request, 8, words, 16, &len, err, sizeof err) == -1);
    /* With the operation slot cleared, the test expects the same text as for the cleared write
       callback. */
    CHECK_TEXT(err, "Modbus write callback not set");
  }
  shim_dfu_state(1, DFU_STATE_ABORTED);
  shim_dfu_progress(1, 1.0f);
  CHECK(seen.calls == 0);

  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("callbacks ok");
  return 0;
}
