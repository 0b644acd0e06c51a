/* A C host running data collectors on the simulated hand and draining their
 * buffers while they run. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "sim_process.h"
#include "host_check.h"

static void pause_ms(long ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, NULL);
}

/* A basic collector: every drained status equals the one read directly. */
static void basic(DeviceHandler* h) {
  static CMotorStatusData out[64];
  CMotorStatusData* want = nimbal_get_motor_status(h, 1);
  MotorBuffer* motor = motor_buffer_new(64);
  size_t total = 0;
  int tries = 0;
  CHECK(want != NULL && motor != NULL);
  if (want == NULL || motor == NULL) return;
  CHECK(data_collector_new_basic(h, motor, 1, 0, 0) == NULL);
  DataCollectorHandle* c = data_collector_new_basic(h, motor, 1, 200, 0);
  CHECK(c != NULL);
  CHECK(data_collector_is_running(c) == 0);
  CHECK(data_collector_start(c) == 0);
  CHECK(data_collector_is_running(c) == 1);
  while (total < 30 && tries++ < 2000) {
    size_t n = 0;
    CHECK(motor_buffer_pop_all(motor, out, 64, &n) == 0);
    for (size_t i = 0; i < n; ++i) CHECK(memcmp(&out[i], want, sizeof out[i]) == 0);
    total += n;
    pause_ms(2);
  }
  CHECK(total >= 30);
  CHECK(data_collector_stop(c) == 0);
  CHECK(data_collector_is_running(c) == 0);
  CHECK(data_collector_wait(c) == 0);
  data_collector_free(c);
  motor_buffer_free(motor);
  free_motor_status_data(want);
}

/* A hybrid pressure collector freed while it runs. */
static void hybrid(DeviceHandler* h) {
  static uint16_t summary_out[6][64];
  static CPressureDetailedItem detailed_out[6][16];
  uint16_t* sp[6];
  CPressureDetailedItem* dp[6];
  size_t smax[6], dmax[6], sn[6], dn[6];
  size_t summaries = 0, details = 0;
  int tries = 0;
  for (int i = 0; i < 6; ++i) {
    sp[i] = summary_out[i];
    dp[i] = detailed_out[i];
    smax[i] = 64;
    dmax[i] = 16;
  }
  MotorBuffer* motor = motor_buffer_new(0);
  PressureSummaryBuffer* summary = pressure_summary_buffer_new(0);
  PressureDetailedBuffer* detailed = pressure_detailed_buffer_new(0);
  DataCollectorHandle* c = data_collector_new_pressure_hybrid(h, motor, summary, detailed, 12, 200, 100, 50, 1);
  CHECK(c != NULL);
  if (c == NULL) return;
  CHECK(data_collector_start(c) == 0);
  while ((summaries < 10 || details < 5) && tries++ < 2000) {
    CHECK(pressure_summary_buffer_pop_all(summary, sp, smax, sn) == 0);
    CHECK(pressure_detailed_buffer_pop_all(detailed, dp, dmax, dn) == 0);
    for (int ch = 1; ch < 6; ++ch) CHECK(sn[ch] == sn[0] && dn[ch] == dn[0]);
    for (size_t k = 0; k < dn[0]; ++k) {
      for (int ch = 0; ch < 6; ++ch) CHECK(detailed_out[ch][k].count == (ch < 5 ? 9 : 46));
    }
    summaries += sn[0];
    details += dn[0];
    pause_ms(2);
  }
  CHECK(summaries >= 10 && details >= 5);
  CHECK(summaries > details);
  data_collector_free(c);
  CHECK(motor_buffer_len(motor) > 0);
  motor_buffer_free(motor);
  pressure_summary_buffer_free(summary);
  pressure_detailed_buffer_free(detailed);
}

int main(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  CHECK(sim_query(&sim, "tactile") > 0);
  DeviceHandler* h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);
  if (h != NULL) {
    nimbal_set_hardware_type(h, 12, HW_TESSO2_TOUCH_PRESSURE);
    basic(h);
    hybrid(h);
    modbus_close(h);
  }
  CHECK(data_collector_start(NULL) == -1);
  CHECK(data_collector_is_running(NULL) == -1);
  data_collector_free(NULL);
  sim_stop(&sim);
  if (failures == 0) puts("collector host ok");
  return failures == 0 ? 0 : 1;
}
