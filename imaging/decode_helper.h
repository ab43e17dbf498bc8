// Decoding of pictures from the scanned medium in a confined helper process.
//
// The program runs as root to read drives, and the decoders behind libvips
// (libjpeg, libpng, libtiff, libwebp, libheif, ImageMagick) have a record of
// memory-safety bugs reachable from crafted files. So the bytes of a find are
// never decoded in the program's own process: the helper, the program's own
// executable started by argument vector in an internal mode, receives them
// over a socket pair and sends back the shrunk picture. Before it reads a
// request it gives up root (for the invoking user, else "nobody"; it ends
// when it cannot), limits its address space, CPU time, core files and file
// creation, closes every other descriptor and, on Linux, installs a seccomp
// filter that allows little beyond reading and writing its socket, memory,
// threads and time. A helper that crashes, exceeds a limit or takes too long
// is stopped; the request fails with a kind of its own, and the next request
// gets a new helper.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// The switch of the helper mode (not a user switch).
inline constexpr const char* DECODE_HELPER_SWITCH = "--decode-helper";
// The helper's end of the socket pair.
inline constexpr int DECODE_HELPER_FD = 3;

// An error met in the helper, or a failure of the helper itself, with its
// kind: the helper's error type ("DecodeError", "DecompressionBombError",
// "bad_alloc", ...) or one of DecoderCrash (the helper ended during the
// request), DecoderLimit (it exceeded a resource limit or called something
// its filter forbids), DecoderTimeout, DecoderProtocol (a reply that breaks
// the protocol), DecoderStart (no helper could be started).
class DecoderFailure : public DecodeError {
 public:
  DecoderFailure(std::string kind, const std::string& message) : DecodeError(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The request was given up through its DecodeCancel.
class DecodeCancelled : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// Lets another thread end a decode that is no longer wanted: cancel() stops
// the helper serving it (within 50 ms), and the decode throws
// DecodeCancelled. A token serves one request.
class DecodeCancel {
 public:
  void cancel() noexcept { cancelled_.store(true); }
  bool cancelled() const noexcept { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The user a helper started by root gives itself to; none: "nobody".
struct HelperUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const HelperUser&) const = default;
};

// How the helper is started: the executable, the arguments behind argument
// 0 (DECODE_HELPER_SWITCH first), and the user it is to run as, asked each
// time a helper starts.
struct HelperLaunch {
  std::string executable;
  std::vector<std::string> args{DECODE_HELPER_SWITCH};
  std::function<std::optional<HelperUser>()> user;
};

// Bounds of the exchange.
inline constexpr std::int64_t HELPER_MAX_REQUEST = 80 * MB;  // the largest find that is decoded
inline constexpr int HELPER_MAX_BOX = 4096;  // either side of the box
inline constexpr std::size_t HELPER_MAX_KIND = 64;
inline constexpr std::size_t HELPER_MAX_MESSAGE = 1024;
// Wall-clock time a helper gets for one picture, and to start.
inline constexpr std::chrono::milliseconds HELPER_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds HELPER_START_TIMEOUT{10000};
// CPU seconds of a helper's life (its RLIMIT_CPU); a helper that has used
// half of them is replaced after its reply.
inline constexpr int HELPER_CPU_SECONDS = 120;
// Its address space (none under the sanitizers, which reserve terabytes of
// shadow memory).
inline constexpr std::int64_t HELPER_ADDRESS_SPACE = 512 * MB;
#if defined(__SANITIZE_ADDRESS__)
#define PIXELFUND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIXELFUND_SANITIZED 1
#endif
#endif
// The memory a helper may hold, watched by the program while it waits for a
// reply (macOS takes the address space limit as advice only); none under
// the sanitizers, whose shadow memory counts as the helper's own.
#if defined(PIXELFUND_SANITIZED)
inline constexpr std::int64_t HELPER_FOOTPRINT = 0;
#else
inline constexpr std::int64_t HELPER_FOOTPRINT = HELPER_ADDRESS_SPACE;
#endif

// The memory process `pid` holds, in bytes: its physical footprint on macOS
// (what the system's memory accounting charges it), its resident set on
// Linux; none when it cannot be read.
std::optional<std::int64_t> process_footprint(pid_t pid);
// Its descriptors: standard input, output, error and the socket; under the
// sanitizers also the pipe through which they test whether memory can be
// read.
#if defined(PIXELFUND_SANITIZED)
inline constexpr int HELPER_OPEN_FILES = DECODE_HELPER_FD + 3;
#else
inline constexpr int HELPER_OPEN_FILES = DECODE_HELPER_FD + 1;
#endif

// One helper process and the client side of its socket. Thread-safe: one
// request at a time.
class DecodeHelper {
 public:
  explicit DecodeHelper(HelperLaunch launch);
  ~DecodeHelper();
  DecodeHelper(const DecodeHelper&) = delete;
  DecodeHelper& operator=(const DecodeHelper&) = delete;

  // Starts a helper unless one runs for the wanted user; throws
  // DecoderFailure ("DecoderStart") when it cannot be started.
  void start();
  // Whether the running helper's libvips has its HEIF loader (starts one).
  bool heif();
  // The preview of `data` in `box` (decode_preview_here in the helper; each
  // side taken as 1 to HELPER_MAX_BOX). Throws PictureTooLarge,
  // DecoderFailure or DecodeCancelled; a helper that failed is stopped
  // first.
  PreviewPicture decode(ByteView data, PreviewBox box, const DecodeCancel* cancel = nullptr);
  // Stops the helper once no request runs (a running request is ended
  // through its DecodeCancel).
  void stop();

  // The running helper's process id, or none (for tests).
  std::optional<pid_t> pid() const;
  // For tests: a shorter time-out; another footprint limit (0: none).
  void set_timeout(std::chrono::milliseconds t);
  void set_footprint_limit(std::int64_t bytes);

 private:
  struct Process;
  void start_locked();
  void stop_locked(int* status = nullptr);

  HelperLaunch launch_;
  mutable std::mutex mu_;
  std::unique_ptr<Process> proc_;
  std::atomic<std::int64_t> timeout_ms_{HELPER_TIMEOUT.count()};
  std::atomic<std::int64_t> footprint_limit_{HELPER_FOOTPRINT};
};

// The helper used for previews, set once by the program's start-up; none in
// tests that decode in their own process.
void use_decode_helper(std::shared_ptr<DecodeHelper> helper);
std::shared_ptr<DecodeHelper> decode_helper();

// The preview of `data` through the helper when one is set, else in this
// process (decode_preview_here).
PreviewPicture decode_preview(ByteView data, PreviewBox box, const DecodeCancel* cancel = nullptr);

// Start-up check: starts the helper and decodes a small picture through it.
// Throws DecoderFailure with the kind of what failed.
void verify_decode_helper(DecodeHelper& helper);
// The same as true when both work.
bool check_decode_helper(DecodeHelper& helper);

// ---- The helper's side ----

// Called with each request's bytes before they are decoded (tests make the
// helper crash or misbehave with it); may throw, which becomes the reply,
// or throw HelperReplied once it has written a reply of its own.
using HelperHook = std::function<void(int channel, ByteView data)>;
struct HelperReplied {};

// Exit statuses of a helper that could not start: a bad command line or
// descriptors, libvips not starting, the confinement not taking hold, the
// socket gone before the hello.
inline constexpr int HELPER_EXIT_USAGE = 2;
inline constexpr int HELPER_EXIT_LIBRARY = 3;
inline constexpr int HELPER_EXIT_CONFINE = 4;
inline constexpr int HELPER_EXIT_SOCKET = 5;

// The helper mode: argv[1] is DECODE_HELPER_SWITCH, optionally followed by
// "--user UID:GID"; DECODE_HELPER_FD is the socket. Confines the process,
// then serves requests until the socket closes. Returns the exit status
// (non-zero when it could not start or confine itself). Tests of the
// footprint watch run it without its address space limit.
int decode_helper_main(int argc, char** argv, const HelperHook& hook = {}, bool address_space_limit = true);

}  // namespace pixelfund
