// The decoding helper as the tests start it: the program's helper mode
// (decode_helper_main, confinement included) with a hook that reacts to
// requests beginning with "PIXELFUND-TEST:" — it crashes, hangs, sends a
// reply that breaks the protocol, or tries to create a file and reports
// what happened. The shipped program installs no hook.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imaging/decode_helper.h"
#include "imaging/decode_helper_protocol.h"

namespace {

void hook(int channel, pixelfund::ByteView data) {
  const std::string prefix = "PIXELFUND-TEST:";
  std::string text(reinterpret_cast<const char*>(data.data()), std::min(data.size(), std::size_t{512}));
  if (text.rfind(prefix, 0) != 0) return;
  std::string what = text.substr(prefix.size());
  if (what == "crash") {
    ::raise(SIGSEGV);
  } else if (what == "hang") {
    for (;;) {
      timespec t{1, 0};
      ::nanosleep(&t, nullptr);
    }
  } else if (what == "bad-reply") {
    pixelfund::helper_protocol::Reply r;
    r.status = pixelfund::helper_protocol::PICTURE;
    r.width = r.height = 100;
    r.pic_width = r.pic_height = 100000;
    r.channels = 3;
    r.pixel_bytes = 3ull * 100000 * 100000;
    ssize_t ignored = ::write(channel, &r, sizeof r);
    (void)ignored;
    std::_Exit(0);
  } else if (what.rfind("open-write:", 0) == 0) {
    std::string path = what.substr(11);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = errno;
    throw pixelfund::DecodeError(fd >= 0 ? std::string("opened") : std::string("refused: ") + std::strerror(err));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], pixelfund::DECODE_HELPER_SWITCH) != 0) return 2;
  std::_Exit(pixelfund::decode_helper_main(argc, argv, hook));
}
