// The built program in its decoding-helper mode: what the start-up and the
// previews start.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "imaging/decode_helper.h"

namespace pixelfund {
namespace {

namespace fs = std::filesystem;

// Returns what follows "key:" in the status file of that process, with the leading tab kept. The
// colon is part of the match, so a longer field name that merely starts with the key is passed
// over. A process that is gone or a field that is absent gives the empty text.
std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

TEST(ProgramHelperMode, DecodesConfinedAndGivesUpRoot) {
  const char* bin = std::getenv("PIXELFUND_BINARY_DIR");
  fs::path dir = bin && *bin ? fs::path(bin) : fs::canonical("/proc/self/exe").parent_path().parent_path();
  fs::path exe = dir / "pixelfund";
  if (!fs::exists(exe)) GTEST_SKIP() << "program not built: " << exe;
  init_decoding();
  HelperLaunch launch;
  launch.executable = exe.string();
  DecodeHelper helper(launch);
  ASSERT_TRUE(check_decode_helper(helper));
  Picture pic{600, 300, 3, Bytes(600 * 300 * 3, 0x77)};
  // Fitting 600 x 300 into the 360 x 360 box scales by 360/600 = 0.6, so the height becomes 300 *
  // 0.6 = 180, while `width` still reports the source's 600.
  PreviewPicture back = helper.decode(encode_jpeg(pic), {360, 360});
  EXPECT_EQ(back.width, 600);
  EXPECT_EQ(back.picture.width, 360);
  EXPECT_EQ(back.picture.height, 180);

  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to look at the helper";
  pid_t pid = *helper.pid();
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(pid) + "/exe"), fs::canonical(exe));
  // In the Seccomp field, 2 means that a system call filter is active.
  EXPECT_NE(status_line(pid, "Seccomp").find('2'), std::string::npos) << status_line(pid, "Seccomp");
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the change of user is not tested";
  std::istringstream uids(status_line(pid, "Uid"));
  unsigned real = 0, effective = 0, saved = 0;
  uids >> real >> effective >> saved;
  // The Uid field lists real, effective and saved id in this order. All three must have left 0,
  // since a saved id of 0 would let the helper become root again.
  EXPECT_NE(real, 0u);
  EXPECT_EQ(effective, real);
  EXPECT_EQ(saved, real);
}

}  // namespace
}  // namespace pixelfund
