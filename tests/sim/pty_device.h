// A simulated serial device on a pseudo-terminal pair. The library opens the
// slave side by its path; the device runs on the master side in a thread of
// its own, answering through a handler and injecting faults on request.
// Simulators of particular devices build on this with their own codecs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace nimbal::sim {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// The pseudo-terminal's line settings as the opener left them.
struct LineSettings {
  uint32_t input_rate = 0;
  uint32_t output_rate = 0;
  int data_bits = 0;
  bool parity = false;
  bool two_stop_bits = false;
  bool rts_cts = false;
  bool xon_xoff = false;         // IXON or IXOFF
  bool ignore_modem_lines = false;  // CLOCAL
  bool receiver_on = false;      // CREAD
  bool hang_up_on_close = false; // HUPCL
  bool canonical = false;        // ICANON
  bool echo = false;
  bool signals = false;          // ISIG
  bool output_processing = false;  // OPOST
  bool cr_translation = false;   // ICRNL, INLCR or IGNCR
  uint8_t vmin = 0;
  uint8_t vtime = 0;
};

// Reads the line settings of the terminal behind `fd` (a pty master reads
// its slave's). Throws std::runtime_error on failure.
LineSettings read_line_settings(int fd);

class PtyDevice {
 public:
  // What the device sends back for a chunk of received bytes (may be empty).
  using Handler = std::function<Bytes(std::span<const uint8_t> received)>;
  // Rewrites a reply before it is sent (truncation, corruption, garbage).
  using ReplyFilter = std::function<Bytes(Bytes reply)>;

  // Opens the pair in raw mode and starts the device thread. Without a
  // handler the device records what it receives and answers nothing.
  explicit PtyDevice(Handler handler = nullptr);
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // A name of the slave side, to hand to the library; it goes away at the
  // hang-up.
  const std::string& path() const { return path_; }

  void set_handler(Handler handler);
  // Replies leave this long after the request chunk arrived.
  void set_reply_delay(milliseconds delay);
  // A silent device records what it receives but neither handles nor answers.
  void set_silent(bool silent);
  // A device bound to one bit rate (0: any) hears only noise while the
  // library has set the line to another rate: it records what arrives but
  // neither handles nor answers it.
  void set_line_rate(uint32_t bits_per_second);
  void set_reply_filter(ReplyFilter filter);
  // A paused device stops reading: what the library writes piles up in the
  // pseudo-terminal until it resumes, and writes beyond its buffer stall.
  void set_paused(bool paused);
  // A paced device sends as a wire would at the bit rate set on the
  // pseudo-terminal: a reply starts once the request would have arrived
  // whole, and its bytes leave one at a time, each when its last bit would.
  // Off by default; no pacing while the rate reads 0.
  void set_paced(bool paced);

  // Queues bytes for sending, unasked (a stream, garbage), after `delay`.
  void send(Bytes bytes, milliseconds delay = milliseconds(0));
  // True once every queued byte went out to the library's side.
  bool wait_sent(milliseconds timeout) const;

  // Closes the master side: the library sees the far end hang up. Returns
  // once the hang-up is complete (reads on the port then report end of
  // stream; a read already waiting may see an I/O error instead, as with a
  // real device that goes away). The device answers nothing afterwards.
  void hang_up();
  // Asks for the hang-up without waiting for it; safe from the handler, the
  // device hangs up as soon as the handler returns.
  void request_hang_up();

  // Every byte the library sent, in order.
  Bytes received() const;
  void clear_received();
  // Waits until at least `count` bytes were received in total.
  bool wait_received(size_t count, milliseconds timeout) const;

  // The line settings the library set on the port.
  LineSettings line_settings() const;
  // Bytes written to the library's side so far.
  size_t sent_count() const;

 private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
    size_t offset = 0;
  };

  void run();
  void wake() const;
  void on_received(std::span<const uint8_t> chunk);
  void close_pty_locked();
  void remove_link();
  bool at_line_rate_locked() const;
  void finish_hang_up_locked();
  // Pacing: one character's time on the wire (zero when not paced), and the
  // front of the outbox written at that pace.
  std::chrono::nanoseconds paced_char_time() const;
  void write_paced(int fd, Outgoing out, std::chrono::nanoseconds char_time);

  std::string path_;
  std::string link_;  // our symbolic link to the terminal, if made
  int master_ = -1;
  int slave_ = -1;  // kept open, so the master never sees a hang-up of its own
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<ReplyFilter> filter_;
  milliseconds reply_delay_{0};
  bool silent_ = false;
  uint32_t line_rate_ = 0;
  bool paused_ = false;
  bool paced_ = false;
  std::chrono::steady_clock::time_point line_free_{};  // paced: the request's last byte is in
  size_t sent_ = 0;
  bool stop_ = false;
  bool hang_up_requested_ = false;
  bool hung_up_ = false;
  std::deque<Outgoing> outbox_;
  Bytes received_;

  std::thread thread_;
};

// One request of a scripted exchange: after `request_size` more bytes the
// device answers `reply`.
struct Exchange {
  size_t request_size;
  Bytes reply;
};

// A handler that plays the exchanges in order, then stays silent.
PtyDevice::Handler scripted_replies(std::vector<Exchange> script);

}  // namespace nimbal::sim
