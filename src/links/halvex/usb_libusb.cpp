// The USB interface on libusb-1.0.
#include <libusb.h>

#include <climits>

#include "links/halvex/usb_port.h"

namespace nimbal::usb {

namespace {

// Only time-out and interruption keep their own Status; every other libusb code becomes Failed,
// with libusb's text for that code as the message.
[[noreturn]] void throw_libusb(int rc) {
  Status s = rc == LIBUSB_ERROR_TIMEOUT       ? Status::Timeout
             : rc == LIBUSB_ERROR_INTERRUPTED ? Status::Interrupted
                                              : Status::Failed;
  throw UsbCallError(s, libusb_strerror(rc));
}

// A negative duration becomes 0, which libusb treats as no time limit; values above UINT_MAX are
// clamped instead of wrapped.
unsigned timeout_ms(std::chrono::milliseconds t) {
  auto ms = t.count();
  if (ms < 0) return 0;
  return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
}

// Owns the libusb context; devices and handles share it so it is released last.
struct ContextOwner {
  // Left null after a failed libusb_init, so the destructor skips libusb_exit.
  libusb_context* ctx = nullptr;
  ~ContextOwner() {
    if (ctx != nullptr) libusb_exit(ctx);
  }
};

class LibusbHandle : public DeviceHandle {
 public:
  // Holding a share of the context owner keeps libusb_exit from running while this handle is open.
  LibusbHandle(std::shared_ptr<ContextOwner> owner, libusb_device_handle* h) : owner_(std::move(owner)), h_(h) {}
  ~LibusbHandle() override { libusb_close(h_); }

  void reset_device() override {
    if (int rc = libusb_reset_device(h_); rc != 0) throw_libusb(rc);
  }

  bool set_auto_detach_kernel_driver(bool enable) override {
    int rc = libusb_set_auto_detach_kernel_driver(h_, enable ? 1 : 0);
    // Unsupported detach is reported as false rather than thrown, so callers can carry on where
    // the platform has no kernel driver to detach.
    if (rc == LIBUSB_ERROR_NOT_SUPPORTED) return false;
    if (rc != 0) throw_libusb(rc);
    return true;
  }

  void claim_interface(uint8_t number) override {
    if (int rc = libusb_claim_interface(h_, number); rc != 0) throw_libusb(rc);
  }

  void release_interface(uint8_t number) override {
    if (int rc = libusb_release_interface(h_, number); rc != 0) throw_libusb(rc);
  }

  std::string string_descriptor_ascii(uint8_t index) override {
    unsigned char buf[256];
    int rc = libusb_get_string_descriptor_ascii(h_, index, buf, sizeof buf);
    if (rc < 0) throw_libusb(rc);
    // On success rc is the string length, so the result holds exactly the bytes libusb wrote.
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(rc));
  }

  size_t control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                          std::span<uint8_t> data, std::chrono::milliseconds timeout) override {
    // libusb takes the length as uint16_t, so a larger buffer is refused here instead of being
    // silently truncated.
    if (data.size() > UINT16_MAX) throw UsbCallError(Status::Failed, libusb_strerror(LIBUSB_ERROR_INVALID_PARAM));
    int rc = libusb_control_transfer(h_, request_type, request, value, index, data.data(),
                                     static_cast<uint16_t>(data.size()), timeout_ms(timeout));
    if (rc < 0) throw_libusb(rc);
    return static_cast<size_t>(rc);
  }

  TransferResult bulk_transfer(uint8_t endpoint, std::span<uint8_t> data,
                               std::chrono::milliseconds timeout) override {
    TransferResult r;
    // Errors are returned rather than thrown, in keeping with the interface; a buffer larger than
    // INT_MAX cannot be expressed as libusb's int length.
    if (data.size() > INT_MAX) {
      r.status = Status::Failed;
      r.error_text = libusb_strerror(LIBUSB_ERROR_INVALID_PARAM);
      return r;
    }
    int moved = 0;
    int rc = libusb_bulk_transfer(h_, endpoint, data.data(), static_cast<int>(data.size()), &moved, timeout_ms(timeout));
    // Filled even when rc reports an error, because bytes can move before a time-out; clamped so
    // it never exceeds the buffer size.
    r.transferred = moved > 0 ? std::min(static_cast<size_t>(moved), data.size()) : 0;
    if (rc != 0) {
      r.status = rc == LIBUSB_ERROR_TIMEOUT       ? Status::Timeout
                 : rc == LIBUSB_ERROR_INTERRUPTED ? Status::Interrupted
                                                  : Status::Failed;
      r.error_text = libusb_strerror(rc);
    }
    return r;
  }

 private:
  std::shared_ptr<ContextOwner> owner_;
  libusb_device_handle* h_;
};

class LibusbDevice : public Device {
 public:
  // Takes its own reference on the libusb device, so it stays valid after the device list is
  // freed; the destructor drops that reference.
  LibusbDevice(std::shared_ptr<ContextOwner> owner, libusb_device* d) : owner_(std::move(owner)), d_(libusb_ref_device(d)) {}
  ~LibusbDevice() override { libusb_unref_device(d_); }

  DeviceDescriptor device_descriptor() override {
    libusb_device_descriptor desc{};
    if (int rc = libusb_get_device_descriptor(d_, &desc); rc != 0) throw_libusb(rc);
    return DeviceDescriptor{desc.idVendor, desc.idProduct, desc.iManufacturer, desc.iProduct, desc.iSerialNumber};
  }

  ConfigDescriptor active_config_descriptor() override {
    libusb_config_descriptor* cfg = nullptr;
    if (int rc = libusb_get_active_config_descriptor(d_, &cfg); rc != 0) throw_libusb(rc);
    ConfigDescriptor out;
    // The descriptor tree is copied into plain vectors before libusb frees it, so the result holds
    // no libusb memory.
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      Interface mine;
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        AltSetting s{alt.bInterfaceNumber, alt.bAlternateSetting, {}};
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          s.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
        }
        mine.alt_settings.push_back(std::move(s));
      }
      out.interfaces.push_back(std::move(mine));
    }
    libusb_free_config_descriptor(cfg);
    return out;
  }

  uint8_t bus_number() override { return libusb_get_bus_number(d_); }
  uint8_t device_address() override { return libusb_get_device_address(d_); }

  std::unique_ptr<DeviceHandle> open() override {
    libusb_device_handle* h = nullptr;
    if (int rc = libusb_open(d_, &h); rc != 0) throw_libusb(rc);
    // The handle shares the same context owner, so the context outlives every open handle.
    return std::make_unique<LibusbHandle>(owner_, h);
  }

 private:
  std::shared_ptr<ContextOwner> owner_;
  libusb_device* d_;
};

class LibusbContext : public Context {
 public:
  LibusbContext() : owner_(std::make_shared<ContextOwner>()) {
    if (int rc = libusb_init(&owner_->ctx); rc != 0) {
      // Reset so that ContextOwner's destructor does not call libusb_exit on a context that never
      // started.
      owner_->ctx = nullptr;
      throw_libusb(rc);
    }
  }

  std::vector<std::shared_ptr<Device>> device_list() override {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(owner_->ctx, &list);
    // A negative count is a libusb error code.
    if (n < 0) throw_libusb(static_cast<int>(n));
    std::vector<std::shared_ptr<Device>> out;
    try {
      // Each wrapper holds its own reference, so the list can be freed with unref on both the
      // normal and the exception path while the returned devices stay valid.
      for (ssize_t i = 0; i < n; ++i) out.push_back(std::make_shared<LibusbDevice>(owner_, list[i]));
    } catch (...) {
      libusb_free_device_list(list, 1);
      throw;
    }
    libusb_free_device_list(list, 1);
    return out;
  }

 private:
  std::shared_ptr<ContextOwner> owner_;
};

class LibusbBackend : public Backend {
 public:
  std::unique_ptr<Context> create_context() override { return std::make_unique<LibusbContext>(); }
};

}  // namespace

Backend& libusb_backend() {
  // Built on first call and never deleted, so the returned reference remains usable during static
  // destruction.
  static LibusbBackend* backend = new LibusbBackend();
  return *backend;
}

}  // namespace nimbal::usb
