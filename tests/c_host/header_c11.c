/* Compiled as strict C11: the public header must be valid C and link. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  ProtocolType p = PROTOCOL_CAN_FD;
  CHardwareType hw = HW_TESSO2_TOUCH_ARRAY_PRESSURE;
  if (p != 3 || hw != 14 || sizeof(Finger) != 1) return 1;
  if (strcmp(QZ_NIMBAL_SDK_VERSION, "2.0.9") != 0) return 1;
  init_logging(LOG_LEVEL_ERROR);
  puts("header ok");
  return 0;
}
