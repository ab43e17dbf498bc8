// The messages between the program and its decoding helper over their
// socket pair. Both ends are the same executable, so the fixed-size heads
// are sent as they lie in memory; every size in them is checked by the
// receiver against the bounds of imaging/decode_helper.h before anything is
// allocated or read.
#pragma once

#include <cstdint>
#include <type_traits>

namespace pixelfund::helper_protocol {

inline constexpr std::uint32_t HELLO_MAGIC = 0x48445850;    // "PXDH"
inline constexpr std::uint32_t REQUEST_MAGIC = 0x51525850;  // "PXRQ"
inline constexpr std::uint32_t REPLY_MAGIC = 0x53525850;    // "PXRS"
inline constexpr std::uint32_t VERSION = 3;

// Helper -> program, once it is confined and ready.
struct Hello {
  std::uint32_t magic = HELLO_MAGIC;
  std::uint32_t version = VERSION;
  std::uint32_t flags = 0;  // HELLO_HEIF, HELLO_CONFINED
  std::uint32_t reserved = 0;
};
inline constexpr std::uint32_t HELLO_HEIF = 1;
// The helper runs inside the system's confinement (the system-call filter
// on Linux, the sandbox on macOS). The program refuses a helper without it.
inline constexpr std::uint32_t HELLO_CONFINED = 2;

// Program -> helper: the box (width × height) and the picture's bytes
// (`size` of them follow).
struct Request {
  std::uint32_t magic = REQUEST_MAGIC;
  std::uint32_t box_width = 0;
  std::uint32_t box_height = 0;
  std::uint32_t reserved = 0;
  std::uint64_t size = 0;
};

enum Status : std::uint32_t { PICTURE = 0, TOO_LARGE = 1, FAILED = 2 };

// Helper -> program. PICTURE: `pixel_bytes` bytes follow (pic_width ×
// pic_height × channels). FAILED: kind_size bytes of the error's kind and
// message_size bytes of its message follow.
struct Reply {
  std::uint32_t magic = REPLY_MAGIC;
  std::uint32_t status = FAILED;
  std::uint64_t cpu_micros = 0;  // the helper's CPU time so far
  std::int32_t width = 0;        // the picture's size as stored
  std::int32_t height = 0;
  std::int32_t pic_width = 0;    // the shrunk picture
  std::int32_t pic_height = 0;
  std::int32_t channels = 0;
  std::uint32_t kind_size = 0;
  std::uint32_t message_size = 0;
  std::uint32_t reserved = 0;
  std::uint64_t pixel_bytes = 0;
};

static_assert(std::is_trivially_copyable_v<Hello> && sizeof(Hello) == 16);
static_assert(std::is_trivially_copyable_v<Request> && sizeof(Request) == 24);
static_assert(std::is_trivially_copyable_v<Reply> && sizeof(Reply) == 56);

}  // namespace pixelfund::helper_protocol
