# libusb-1.0: USB access for the Halvex CAN FD adapter.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
target_link_libraries(nimbal_core PUBLIC PkgConfig::LIBUSB)
