# Extra link libraries of nimbal_core.
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
target_link_libraries(nimbal_core PUBLIC PkgConfig::SERIALPORT)
