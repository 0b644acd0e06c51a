// libFuzzer target: a byte stream through the stream parser. The input is a
// list of segments, each a control byte and its bytes: raw bytes, a frame
// built around them (so CRCs need not be found), the same with its CRC
// broken, or a chunk boundary. The stream is pushed in the chunks so marked
// and again all at once: the buffer never outgrows its bound, and both
// publish the same messages in the same order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proto/frame.h"
#include "proto/msg_parser.h"

using namespace nimbal::proto;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

std::vector<std::string> published(MsgParser::Subscription& sub) {
  std::vector<std::string> out;
  for (;;) {
    auto r = sub.recv(std::chrono::steady_clock::now());
    if (r.status != MsgParser::Channel::Status::Item) return out;
    out.push_back(r.item->message.nimbal.message().SerializeAsString());
    (void)to_json(r.item->message);  // rendered once already: cannot fail
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const ProtoType kinds[] = {ProtoType::Nimbal, ProtoType::Nimbal, ProtoType::Kind1, ProtoType::Kind2,
                                    ProtoType::Kind0};
  const ProtoType kind = kinds[data[0] % 5];
  std::span<const uint8_t> in(data + 1, size - 1);

  std::vector<std::vector<uint8_t>> chunks(1);
  std::vector<uint8_t> stream;
  auto add = [&](std::span<const uint8_t> bytes) {
    chunks.back().insert(chunks.back().end(), bytes.begin(), bytes.end());
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  };
  while (!in.empty()) {
    uint8_t control = in[0];
    size_t len = std::min<size_t>(control >> 2, in.size() - 1);
    std::span<const uint8_t> bytes = in.subspan(1, len);
    in = in.subspan(1 + len);
    switch (control & 3) {
      case 0: add(bytes); break;
      case 1:
      case 2: {
        if (bytes.size() < 2) break;
        std::vector<uint8_t> frame = nimbal_msg_builder().build(bytes.subspan(2), bytes[0], bytes[1]);
        if ((control & 3) == 2) frame.back() ^= 0x01;
        add(frame);
        break;
      }
      default: chunks.emplace_back(); break;
    }
  }
  if (stream.size() > MsgParser::kBufferMaxSize) return 0;

  MsgParser chunked("c", kind, 64);
  auto chunked_sub = chunked.subscribe();
  for (auto& chunk : chunks) {
    if (chunk.empty()) continue;
    chunked.push("c", std::move(chunk));
    check(chunked.buffered() <= MsgParser::kBufferMaxSize);
  }
  MsgParser whole("w", kind, 64);
  auto whole_sub = whole.subscribe();
  if (!stream.empty()) whole.push("w", stream);

  std::vector<std::string> a = published(chunked_sub);
  std::vector<std::string> b = published(whole_sub);
  check(a == b);
  if (kind != ProtoType::Nimbal) check(a.empty());
  return 0;
}
