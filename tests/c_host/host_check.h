/* Checks of the C hosts: a failed check is reported and counted, and the
 * host goes on; main returns non-zero when `failures` is not 0. */
#ifndef NIMBAL_TESTS_HOST_CHECK_H
#define NIMBAL_TESTS_HOST_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#endif
