// Exported logging entry points.
#include "qz_nimbal_sdk.h"

#include "foundation/c_guard.h"
#include "foundation/logging.h"

// Installs console-only logging inside c_guard_void; only the first installation takes effect.
extern "C" NIMBAL_API void init_logging(LogLevel level) {
  nimbal::c_guard_void([&] { nimbal::setup_logging(level); });
}

// File output is opened only if this is the first installation.
extern "C" NIMBAL_API void init_logging_with_options(LogLevel level, bool log_to_file) {
  nimbal::c_guard_void([&] { nimbal::setup_logging_with_options(level, log_to_file); });
}
