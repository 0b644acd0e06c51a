/* Times libmodbus reading the 24 motor-status input registers of slave 1.
 *   libmodbus_rtt <port> <baud> <count>   -> prints "MEDIAN_US <value>" */
#define _POSIX_C_SOURCE 200809L
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Returns -1, 0 or 1 by comparing rather than subtracting, so two times closer than one
   microsecond do not collapse to 0 the way an int cast of their difference would. */
static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  /* Needs port, baud and count, in that order; with fewer than three arguments it exits with 2
     before opening anything. */
  if (argc < 4) return 2;
  int count = atoi(argv[3]);
  modbus_t* ctx = modbus_new_rtu(argv[1], atoi(argv[2]), 'N', 8, 1);
  if (ctx == NULL || modbus_connect(ctx) != 0) return 1;
  modbus_set_slave(ctx, 1);
  double* us = malloc(sizeof(double) * (size_t)count);
  uint16_t regs[24];
  for (int i = 0; i < count; ++i) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    /* Any read that does not return all 24 registers ends the run with status 1, and no median is
       printed. */
    if (modbus_read_input_registers(ctx, 2000, 24, regs) != 24) return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    us[i] = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
  }
  qsort(us, (size_t)count, sizeof(double), cmp);
  /* For an even count this is the upper middle sample, e.g. count 4 gives index 2. */
  printf("MEDIAN_US %.1f\n", us[count / 2]);
  modbus_close(ctx);
  modbus_free(ctx);
  free(us);
  return 0;
}
