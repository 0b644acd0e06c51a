/* A C host scans for CAN ids over its own CAN 2.0 callbacks (answered by the
 * simulated hand program) and through the simulated ZQWL adapter, and calls
 * the links this build does not offer, reading what they log from the log
 * file. */
#include "qz_nimbal_sdk.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "can_reply_queue.h"
#include "sim_process.h"
#include "host_check.h"

static SimProcess sim;
static pthread_mutex_t sim_mu = PTHREAD_MUTEX_INITIALIZER;

/* ---- CAN 2.0 through the host's callbacks --------------------------------- */

static uint32_t sent[64];
static size_t sent_count;
static pthread_mutex_t sent_mu = PTHREAD_MUTEX_INITIALIZER;

static int on_can_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
  (void)slave;
  pthread_mutex_lock(&sent_mu);
  if (sent_count < 64) sent[sent_count++] = can_id;
  pthread_mutex_unlock(&sent_mu);
  pthread_mutex_lock(&sim_mu);
  sim_exchange_frame(&sim, "can", can_id, data, len, can_reply_push);
  pthread_mutex_unlock(&sim_mu);
  return 0;
}

static int on_can_rx(uint8_t slave, uint32_t expected, uint8_t frames, uint32_t *out_id, uint8_t *out,
                     size_t *out_len) {
  (void)slave;
  (void)frames;
  can_reply_take(expected, 0, out_id, out, out_len);
  return 0;
}

/* The slave ids asked since `from`, in order (the id sits above bit 7). */
static size_t asked_since(size_t from, uint8_t *ids, size_t max) {
  size_t n = 0, i;
  pthread_mutex_lock(&sent_mu);
  for (i = from; i < sent_count && n < max; ++i) ids[n++] = (uint8_t)(sent[i] >> 7);
  pthread_mutex_unlock(&sent_mu);
  return n;
}

static void scan_over_callbacks(void) {
  static const uint8_t two_first[] = {2, 1};
  static const uint8_t none[] = {5, 6};
  static const uint8_t above[] = {18}; /* 18 & 0xF would be 2 */
  static const struct {
    const uint8_t *ids;
    size_t count;
    uint8_t want;
    uint8_t asked[2];
    size_t asked_count;
  } cases[] = {
      {NULL, 0, 1, {1, 0}, 1},
      {two_first, 0, 1, {1, 0}, 1}, /* count 0: the default ids */
      {two_first, 2, 2, {2, 0}, 1},
      {none, 2, 0, {5, 6}, 2},
      {above, 1, 0, {0, 0}, 0},
  };
  size_t k;
  /* Slaves 1 and 2 answer; the first that does ends the scan. */
  CHECK(sim_query(&sim, "slave 2") == 2);
  for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    uint8_t ids[8];
    const size_t from = sent_count;
    uint8_t got = scan_can_devices(cases[k].ids, cases[k].count, 0);
    size_t n = asked_since(from, ids, 8);
    if (got != cases[k].want || n != cases[k].asked_count ||
        memcmp(ids, cases[k].asked, cases[k].asked_count) != 0) {
      fprintf(stderr, "scan case %zu: found %u after asking %zu ids\n", k, got, n);
      ++failures;
    }
  }
}

/* init_zqwl_can takes CAN 2.0 traffic from the host's callbacks to the
 * adapter, whose bus carries no CAN 2.0 hand; close_zqwl gives it back. */
static void scan_through_adapter(void) {
  static const uint8_t two[] = {2};
  char line[300];
  size_t from;
  pthread_mutex_lock(&sim_mu);
  CHECK(sim_ask_line(&sim, "zqwl", "ZQWL ", line, sizeof line) == 0);
  pthread_mutex_unlock(&sim_mu);

  from = sent_count;
  CHECK(init_zqwl_can(NULL, 1000000) == -1);
  CHECK(init_zqwl_can(line + 5, 50000) == -1); /* not a data rate too */
  CHECK(scan_can_devices(two, 1, 0) == 2);    /* still the host's callbacks */
  CHECK(sent_count == from + 1);

  CHECK(init_zqwl_can(line + 5, 1000000) == 0);
  from = sent_count;
  CHECK(scan_can_devices(two, 1, 200) == 0);
  CHECK(sent_count == from);

  close_zqwl();
  CHECK(scan_can_devices(two, 1, 0) == 2);
  CHECK(sent_count == from + 1);
}

/* ---- The log file ------------------------------------------------------------ */

static char log_dir[64];
static char log_path[512];
static long log_seen;

/* The log text written since the previous call (at most `max` - 1 bytes). */
static void new_log_text(char *out, size_t max) {
  FILE *f = fopen(log_path, "r");
  size_t n = 0;
  out[0] = '\0';
  if (f == NULL) return;
  if (fseek(f, log_seen, SEEK_SET) == 0) n = fread(out, 1, max - 1, f);
  out[n] = '\0';
  log_seen += (long)n;
  fclose(f);
}

static size_t count_of(const char *text, const char *what) {
  size_t n = 0;
  const char *p = text;
  while ((p = strstr(p, what)) != NULL) {
    ++n;
    p += strlen(what);
  }
  return n;
}

static int open_log_file(void) {
  char dir_template[] = "/tmp/nimbal_links_host_XXXXXX";
  DIR *logs;
  struct dirent *e;
  if (mkdtemp(dir_template) == NULL || chdir(dir_template) != 0) return -1;
  memcpy(log_dir, dir_template, sizeof dir_template);
  init_logging_with_options(LOG_LEVEL_DEBUG, true);
  logs = opendir("logs");
  if (logs == NULL) return -1;
  while ((e = readdir(logs)) != NULL) {
    if (strncmp(e->d_name, "tesso2_", 7) == 0) {
      snprintf(log_path, sizeof log_path, "%s/logs/%.200s", dir_template, e->d_name);
    }
  }
  closedir(logs);
  return log_path[0] != '\0' ? 0 : -1;
}

static void unavailable_links(void) {
  static const char socketcan[] = "SocketCAN is only available on Linux";
  static const char ethercat[] = "EtherCAT is only supported on Linux with the 'ethercat' feature enabled";
  static char text[1 << 16];
  int master = 0;
  CSocketcanDeviceList *list;

  new_log_text(text, sizeof text);
  CHECK(!is_socketcan_available());
  CHECK(init_socketcan_can("can0", 1000000) == -1);
  CHECK(init_socketcan_canfd(NULL, 1000000, 5000000) == -1);
  list = list_socketcan_devices();
  CHECK(list != NULL && list->count == 0 && list->devices == NULL);
  free_socketcan_device_list(list);
  free_socketcan_device_list(NULL);
  close_socketcan();
  new_log_text(text, sizeof text);
  CHECK(count_of(text, "[ERROR] SocketCAN is only available on Linux") == 2);
  CHECK(count_of(text, socketcan) == 4); /* and two debug lines */

  ethercat_reserve_master(NULL);
  ethercat_setup_sdo(NULL);
  ethercat_start_loop(NULL);
  ethercat_stop_loop(NULL);
  ethercat_start_dfu(NULL);
  new_log_text(text, sizeof text);
  CHECK(count_of(text, "EtherCAT") == 0);
  ethercat_reserve_master(&master);
  ethercat_setup_sdo(&master);
  ethercat_start_loop(&master);
  ethercat_stop_loop(&master);
  ethercat_start_dfu(&master);
  new_log_text(text, sizeof text);
  CHECK(count_of(text, "[ERROR] EtherCAT") == 5);
  CHECK(count_of(text, ethercat) == 3);
  CHECK(count_of(text, "EtherCAT SDO setup is only supported on Linux with the 'ethercat' feature enabled") == 1);
  CHECK(count_of(text, "EtherCAT DFU is only supported on Linux with the 'ethercat' feature enabled") == 1);

  /* No hand's serial bridge need be plugged in: the listing only logs. */
  list_available_ports();
  new_log_text(text, sizeof text);
  CHECK(count_of(text, "[ERROR]") == 0);
}

int main(void) {
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  CHECK(open_log_file() == 0);
  set_can_tx_callback(on_can_tx);
  set_can_rx_callback(on_can_rx);
  scan_over_callbacks();
  scan_through_adapter();
  set_can_tx_callback(NULL);
  set_can_rx_callback(NULL);
  unavailable_links();
  sim_stop(&sim);
  if (log_path[0] != '\0') unlink(log_path);
  if (log_dir[0] != '\0' && chdir(log_dir) == 0) {
    rmdir("logs");
    if (chdir("/") == 0) rmdir(log_dir);
  }
  if (failures == 0) puts("links host ok");
  return failures == 0 ? 0 : 1;
}
