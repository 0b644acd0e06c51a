# Extra link libraries of nimbal_core.

# The hand's message schema, compiled by protoc at build time.
find_package(Protobuf REQUIRED)
set(NIMBAL_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${NIMBAL_PROTO_OUT})
protobuf_generate(TARGET nimbal_core LANGUAGE cpp
  PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/proto/nimbal_schema.proto
  IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}
  PROTOC_OUT_DIR ${NIMBAL_PROTO_OUT})
target_include_directories(nimbal_core PUBLIC ${NIMBAL_PROTO_OUT})
target_link_libraries(nimbal_core PUBLIC protobuf::libprotobuf)

# Serial port listing.
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
target_link_libraries(nimbal_core PUBLIC PkgConfig::SERIALPORT)

# libusb-1.0: USB access for the Halvex CAN FD adapter.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
target_link_libraries(nimbal_core PUBLIC PkgConfig::LIBUSB)
