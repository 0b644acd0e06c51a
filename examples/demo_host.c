/* Example host: starts logging through the installed library. */
#include <qz_nimbal_sdk.h>

#include <stdio.h>

int main(void) {
  init_logging(LOG_LEVEL_INFO);
  printf("qz_nimbal_sdk %s ready\n", QZ_NIMBAL_SDK_VERSION);
  return 0;
}
