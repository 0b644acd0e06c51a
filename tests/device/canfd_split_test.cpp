/*
 * Drives the CAN FD chunking helpers with plain callbacks instead of a link. Reads are cut into
 * requests of at most 29 registers and writes into at most 27, each chunk starting where the
 * previous one ended. Count and address range are checked before the first callback, and a
 * throwing callback ends the operation with its error, later chunks never requested.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device/register_ops.h"
#include "foundation/error.h"

using namespace nimbal;

namespace {

using Calls = std::vector<std::pair<uint16_t, uint16_t>>;  // (address, count)

// Catches only the library's Error and returns an empty string when nothing is thrown.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(CanFdSplit, ReadChunksOf29) {
  struct Case {
    uint16_t count;
    Calls calls;
  };
  const Case cases[] = {
      {1, {{100, 1}}},
      {29, {{100, 29}}},
      {30, {{100, 29}, {129, 1}}},
      {58, {{100, 29}, {129, 29}}},
      {59, {{100, 29}, {129, 29}, {158, 1}}},
  };
  for (const auto& c : cases) {
    Calls calls;
    // The callback returns a+i for each register, so result[i] == 100+i checks that chunks are
    // joined in order.
    auto values = detail::canfd_read_chunked(100, c.count, [&](uint16_t a, uint16_t n) {
      calls.emplace_back(a, n);
      std::vector<uint16_t> v;
      for (uint16_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(a + i));
      return v;
    });
    EXPECT_EQ(calls, c.calls) << c.count;
    ASSERT_EQ(values.size(), c.count);
    for (uint16_t i = 0; i < c.count; ++i) EXPECT_EQ(values[i], 100 + i);
  }
}

TEST(CanFdSplit, ReadChecksAndFirstFailureEnds) {
  auto one = [](uint16_t, uint16_t n) { return std::vector<uint16_t>(n, 7); };
  // Address 65535 with one register fits the 16-bit space; two would pass its end.
  EXPECT_EQ(detail::canfd_read_chunked(65535, 1, one), std::vector<uint16_t>{7});
  EXPECT_EQ(error_of([&] { detail::canfd_read_chunked(65535, 2, one); }),
            "register range exceeds address space: address=65535, count=2");
  EXPECT_EQ(error_of([&] { detail::canfd_read_chunked(0, 0, one); }), "register count must be positive");

  // 87 is three chunks of 29; the failure at address 29 stops before the third at 58.
  Calls calls;
  EXPECT_EQ(error_of([&] {
              detail::canfd_read_chunked(0, 87, [&](uint16_t a, uint16_t n) {
                calls.emplace_back(a, n);
                if (a == 29) throw Error("No response from slave");
                return std::vector<uint16_t>(n, 1);
              });
            }),
            "No response from slave");
  EXPECT_EQ(calls, (Calls{{0, 29}, {29, 29}}));
}

TEST(CanFdSplit, WriteChunksOf27) {
  struct Case {
    size_t count;
    Calls calls;
  };
  const Case cases[] = {
      {27, {{500, 27}}},
      {28, {{500, 27}, {527, 1}}},
      {60, {{500, 27}, {527, 27}, {554, 6}}},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> values(c.count);
    for (size_t i = 0; i < c.count; ++i) values[i] = static_cast<uint16_t>(i);
    Calls calls;
    std::vector<uint16_t> written;
    // The chunks, joined in call order, must equal the input values.
    detail::canfd_write_chunked(500, values, [&](uint16_t a, std::span<const uint16_t> chunk) {
      calls.emplace_back(a, static_cast<uint16_t>(chunk.size()));
      written.insert(written.end(), chunk.begin(), chunk.end());
    });
    EXPECT_EQ(calls, c.calls) << c.count;
    EXPECT_EQ(written, values) << c.count;
  }
}

TEST(CanFdSplit, WriteChecksAndLaterChunksNotSent) {
  auto sink = [](uint16_t, std::span<const uint16_t>) {};
  std::vector<uint16_t> sixteen(16, 1), seventeen(17, 1);
  // 65520 plus 16 ends exactly at 65536 and is allowed; 17 is refused before any callback.
  detail::canfd_write_chunked(65520, sixteen, sink);
  EXPECT_EQ(error_of([&] { detail::canfd_write_chunked(65520, seventeen, sink); }),
            "register range exceeds address space: address=65520, count=17");
  EXPECT_EQ(error_of([&] { detail::canfd_write_chunked(1, {}, sink); }), "register count must be positive");

  // Sixty values: the second chunk at 27 throws, so the third at 54 is never passed on.
  std::vector<uint16_t> sixty(60, 1);
  Calls calls;
  EXPECT_EQ(error_of([&] {
              detail::canfd_write_chunked(0, sixty, [&](uint16_t a, std::span<const uint16_t> chunk) {
                calls.emplace_back(a, static_cast<uint16_t>(chunk.size()));
                if (a == 27) throw Error("CAN FD Modbus exception response: function=0x10, code=0x02");
              });
            }),
            "CAN FD Modbus exception response: function=0x10, code=0x02");
  EXPECT_EQ(calls, (Calls{{0, 27}, {27, 27}}));
}
