#include "imaging/decode_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "imaging/decode_helper_protocol.h"
#include "imaging/preview.h"
#include "media/startup.h"
#include "tests/support/medium_file.h"
#include "tools/picture_fixture.h"

extern char** environ;

namespace pixelfund {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

HelperLaunch test_launch() {
  HelperLaunch l;
  l.executable = PIXELFUND_DECODE_TEST_HELPER;
  return l;
}

Bytes request(const std::string& what) {
  std::string s = "PIXELFUND-TEST:" + what;
  return Bytes(s.begin(), s.end());
}

Bytes small_png() {
  Picture p{40, 20, 3, Bytes(40 * 20 * 3, 0x30)};
  return encode_png(p);
}

FoundItem find_of(const Bytes& data, const std::string& ext) {
  return FoundItem::carved(0, static_cast<std::int64_t>(data.size()), ext, FindStatus::ok);
}

StartupState image_state() {
  StartupState s;
  s.IMAGE_OK = true;
  return s;
}

// The fields of /proc/<pid>/status, by name.
std::map<std::string, std::string> proc_status(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    out[line.substr(0, colon)] = value;
  }
  return out;
}

std::string proc_limit(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) {
      std::istringstream rest(line.substr(name.size()));
      std::string soft;
      rest >> soft;
      return soft;
    }
  return "";
}

class Helper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_decoding(); }
  void SetUp() override { helper_ = std::make_shared<DecodeHelper>(test_launch()); }
  void TearDown() override { use_decode_helper(nullptr); }

  std::shared_ptr<DecodeHelper> helper_;
};

TEST_F(Helper, DecodesAndIsReusedForTheNextPicture) {
  PreviewPicture a = helper_->decode(small_png(), {360, 360});
  EXPECT_EQ(a.width, 40);
  EXPECT_EQ(a.height, 20);
  EXPECT_EQ(a.picture.width, 40);
  EXPECT_EQ(a.picture.channels, 3);
  EXPECT_EQ(a.picture.pixels, decode_preview_here(small_png(), {360, 360}).picture.pixels);
  std::optional<pid_t> first = helper_->pid();
  ASSERT_TRUE(first);
  helper_->decode(small_png(), {10, 10});
  EXPECT_EQ(helper_->pid(), first);
  EXPECT_TRUE(check_decode_helper(*helper_));
}

TEST_F(Helper, ErrorsOfTheDecoderKeepTheirKindAndTheHelper) {
  try {
    helper_->decode(Bytes(100, 0x42), {360, 360});
    FAIL() << "no error";
  } catch (const DecoderFailure& e) {
    EXPECT_EQ(e.kind(), "DecodeError");
  }
  std::optional<pid_t> pid = helper_->pid();
  EXPECT_NO_THROW(helper_->decode(small_png(), {360, 360}));
  EXPECT_EQ(helper_->pid(), pid);
}

// A crash, a hang past the time-out, a reply that breaks the protocol and a
// cancel each end the helper with their own kind; a new helper serves the
// next preview.
TEST_F(Helper, AFailedHelperGivesItsKindAndANewOneServesTheNext) {
  StartupOverride on(image_state());
  use_decode_helper(helper_);
  helper_->set_timeout(std::chrono::milliseconds(600));
  struct Case {
    const char* request;
    const char* kind;
  };
  for (const Case& c : {Case{"crash", "DecoderCrash"}, Case{"hang", "DecoderTimeout"},
                        Case{"bad-reply", "DecoderProtocol"}}) {
    ASSERT_NO_THROW(helper_->start());
    std::optional<pid_t> before = helper_->pid();
    Bytes bad = request(c.request);
    BytesReader br(bad);
    PreviewResult res = make_preview(find_of(bad, "jpg"), &br);
    EXPECT_FALSE(res.img) << c.request;
    EXPECT_FALSE(res.cancelled) << c.request;
    EXPECT_EQ(res.info, std::string(PREVIEW_FAILED) + "\n(" + c.kind + ")") << c.request;
    EXPECT_FALSE(helper_->pid()) << c.request;  // stopped and collected
    if (before) {
      EXPECT_NE(::kill(*before, 0), 0) << c.request;
    }

    Bytes png = small_png();
    BytesReader r(png);
    FoundItem ok = find_of(png, "png");
    PreviewResult next = make_preview(ok, &r);
    ASSERT_TRUE(next.img) << c.request << ": " << next.info;
    EXPECT_EQ(next.info, "40 × 20 Pixel");
    EXPECT_NE(helper_->pid(), before);
  }
}

TEST_F(Helper, ACancelledRequestEndsTheHelperAndIsMarked) {
  StartupOverride on(image_state());
  use_decode_helper(helper_);
  Bytes hang = request("hang");
  BytesReader r(hang);
  DecodeCancel cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  PreviewResult res = make_preview(find_of(hang, "jpg"), &r, {PREVIEW_PX, PREVIEW_PX}, {}, &cancel);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, HELPER_TIMEOUT);
  EXPECT_TRUE(res.cancelled);
  EXPECT_FALSE(res.img);
  EXPECT_EQ(res.info, std::string(PREVIEW_FAILED) + "\n(DecodeCancelled)");
  EXPECT_FALSE(helper_->pid());

  // A token cancelled before the request reads nothing more and decodes
  // nothing; the next request without one works.
  Bytes png = small_png();
  BytesReader pr(png);
  EXPECT_TRUE(make_preview(find_of(png, "png"), &pr, {PREVIEW_PX, PREVIEW_PX}, {}, &cancel).cancelled);
  EXPECT_FALSE(helper_->pid());
  EXPECT_TRUE(make_preview(find_of(png, "png"), &pr).img);
}

TEST_F(Helper, AHelperThatDiedWhileIdleIsReplacedSilently) {
  helper_->start();
  pid_t pid = *helper_->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Until it is wholly gone (all its threads, so its socket is closed),
  // without collecting it: that is the helper object's business.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_NO_THROW(helper_->decode(small_png(), {360, 360}));
  EXPECT_NE(helper_->pid(), pid);
}

// Raises this process's soft core-file limit for its lifetime (to the hard
// limit, or to 1 MiB as root when the hard limit is 0), so that a helper
// that kept what it inherits would show a limit other than 0.
class CoreLimitRaised {
 public:
  CoreLimitRaised() {
    ::getrlimit(RLIMIT_CORE, &saved_);
    rlimit r = saved_;
    if (r.rlim_max == 0 && ::geteuid() == 0) r.rlim_max = 1 << 20;
    r.rlim_cur = r.rlim_max;
    raised_ = r.rlim_cur != 0 && ::setrlimit(RLIMIT_CORE, &r) == 0;
  }
  ~CoreLimitRaised() { ::setrlimit(RLIMIT_CORE, &saved_); }
  bool raised() const { return raised_; }

 private:
  rlimit saved_{};
  bool raised_ = false;
};

TEST_F(Helper, IsConfined) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to look at the helper";
  CoreLimitRaised core;
  EXPECT_TRUE(core.raised()) << "the core-file limit could not be raised: its check below tells nothing";
  TempDir dir;
  // A descriptor of "the medium" left open without close-on-exec, as a
  // careless caller might: the helper must not have it.
  std::string medium = dir.file("medium.img");
  testing::write_file(medium, Bytes(4096, 0));
  int leaked = ::open(medium.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  helper_->start();
  ::close(leaked);
  pid_t pid = *helper_->pid();

  // Descriptors: standard input, output and error on /dev/null (nothing
  // the helper writes reaches the program's terminal), the socket; nothing
  // else.
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec).string(), medium);
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
  for (int fd : {0, 1, 2})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).string(), "/dev/null")
        << fd;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/3").string().rfind("socket:", 0), 0u);

  auto status = proc_status(pid);
  EXPECT_EQ(status["Seccomp"], "2");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(proc_limit(pid, "Max file size"), "0");
  EXPECT_EQ(proc_limit(pid, "Max core file size"), "0");
  EXPECT_EQ(proc_limit(pid, "Max open files"), std::to_string(HELPER_OPEN_FILES));
  EXPECT_EQ(proc_limit(pid, "Max cpu time"), std::to_string(HELPER_CPU_SECONDS));
#if !defined(PIXELFUND_SANITIZED)
  // (the sanitizers need terabytes of address space: no limit under them)
  EXPECT_EQ(proc_limit(pid, "Max address space"), std::to_string(HELPER_ADDRESS_SPACE));
#endif

  // It cannot create a file, not even in a folder open to everyone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  std::string target = dir.file("written");
  try {
    helper_->decode(request("open-write:" + target), {360, 360});
    FAIL() << "no error";
  } catch (const DecoderFailure& e) {
    EXPECT_EQ(e.kind(), "DecodeError");
    EXPECT_EQ(std::string(e.what()), "refused: Permission denied");
  }
  EXPECT_FALSE(fs::exists(target));

  if (::geteuid() != 0) GTEST_SKIP() << "not root: the change of user is not tested";
  std::istringstream uids(status["Uid"]), gids(status["Gid"]);
  std::uint32_t u[4] = {}, g[4] = {};
  uids >> u[0] >> u[1] >> u[2] >> u[3];
  gids >> g[0] >> g[1] >> g[2] >> g[3];
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(u[i], 0u) << status["Uid"];
    EXPECT_NE(g[i], 0u) << status["Gid"];
    EXPECT_EQ(u[i], u[0]);
  }
  EXPECT_EQ(status["Groups"], std::to_string(g[0]));
}

TEST_F(Helper, RunsAsTheInvokingUserWhenThereIsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to look at the helper";
  HelperLaunch l = test_launch();
  l.user = [] { return std::optional<HelperUser>(HelperUser{4321, 4322}); };
  DecodeHelper h(l);
  EXPECT_NO_THROW(h.decode(small_png(), {360, 360}));
  auto status = proc_status(*h.pid());
  EXPECT_EQ(status["Uid"].substr(0, 5), "4321\t");
  EXPECT_EQ(status["Gid"].substr(0, 5), "4322\t");
  EXPECT_EQ(status["Groups"], "4322");

  // Root's user or group is refused, each alone too (the helper does not
  // start).
  for (HelperUser bad : {HelperUser{0, 0}, HelperUser{65534, 0}, HelperUser{0, 65534}}) {
    l.user = [bad] { return std::optional<HelperUser>(bad); };
    DecodeHelper root(l);
    try {
      root.start();
      ADD_FAILURE() << "started as " << bad.uid << ":" << bad.gid;
    } catch (const DecoderFailure& e) {
      EXPECT_EQ(e.kind(), "DecoderStart") << bad.uid << ":" << bad.gid;
      EXPECT_NE(std::string(e.what()).find("Status 4"), std::string::npos) << e.what();
    }
  }
}

// The helper's side checks the sizes of what it receives: a request larger
// than the limit, or with a box out of range, ends it without a reply.
TEST_F(Helper, RefusesRequestsBeyondItsBounds) {
  struct Case {
    std::uint64_t size;
    std::uint32_t width, height;  // of the box
  };
  constexpr std::uint32_t too_wide = HELPER_MAX_BOX + 1;
  for (auto [size, width, height] : std::vector<Case>{{HELPER_MAX_REQUEST + 1, 360, 360},
                                                      {1u << 30, 360, 360},
                                                      {10, 0, 360},
                                                      {10, 360, 0},
                                                      {10, too_wide, 360},
                                                      {10, 360, too_wide}}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], DECODE_HELPER_FD);
    std::string exe = PIXELFUND_DECODE_TEST_HELPER;
    char* argv[] = {exe.data(), const_cast<char*>(DECODE_HELPER_SWITCH), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    helper_protocol::Hello hello;
    ASSERT_EQ(::recv(sv[0], &hello, sizeof hello, MSG_WAITALL), static_cast<ssize_t>(sizeof hello));
    helper_protocol::Request req;
    req.size = size;
    req.box_width = width;
    req.box_height = height;
    ASSERT_EQ(::send(sv[0], &req, sizeof req, 0), static_cast<ssize_t>(sizeof req));
    char byte;
    EXPECT_EQ(::recv(sv[0], &byte, 1, 0), 0) << size << " " << width << "x" << height;  // closed, nothing sent
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st)) << size;
    ::close(sv[0]);
  }
}

// The two pictures that took gigabytes before: refused from their headers
// through the helper, and a 50-megapixel camera picture still decoded.
TEST_F(Helper, BoundsHoldThroughTheHelper) {
  EXPECT_THROW(helper_->decode(tools::solid_png(25200, 33300, 200, 30, 30), {360, 360}), PictureTooLarge);
  EXPECT_THROW(helper_->decode(tools::flat_jpeg(22500, 33300, 2, 2, true), {360, 360}), PictureTooLarge);
  for (bool progressive : {false, true}) {
    PreviewPicture p = helper_->decode(tools::flat_jpeg(8660, 5773, 2, 1, progressive), {360, 360});
    EXPECT_EQ(p.width, 8660);
    EXPECT_EQ(p.picture.width, 360);
    EXPECT_EQ(p.picture.height, 240);
    EXPECT_EQ(p.picture.pixels[0], 128);
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string failure_text(const std::string& kind) { return std::string(PREVIEW_FAILED) + "\n(" + kind + ")"; }

// The decode deadline counts from the request: a hanging picture fails
// just after the time-out, not later and not before; by default after 5 s.
TEST_F(Helper, AHangingPictureFailsAtItsTimeOut) {
  Bytes hang = request("hang");
  struct Case {
    std::chrono::milliseconds set;  // 0: the default
    double at_least_ms, at_most_ms;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(600), 600, 1500},
                        Case{std::chrono::milliseconds(0), 5000, 6000}}) {
    auto helper = std::make_shared<DecodeHelper>(test_launch());
    if (c.set.count() > 0) helper->set_timeout(c.set);
    helper->start();
    auto t0 = std::chrono::steady_clock::now();
    try {
      helper->decode(hang, {360, 360});
      ADD_FAILURE() << "no error";
    } catch (const DecoderFailure& e) {
      EXPECT_EQ(e.kind(), "DecoderTimeout");
    }
    const double ms = ms_since(t0);
    EXPECT_GE(ms, c.at_least_ms);
    EXPECT_LE(ms, c.at_most_ms);
    EXPECT_FALSE(helper->pid());
  }
}

#if defined(__linux__)
// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Makes this process the parent of every orphan of its descendants for its
// lifetime: a process the helper managed to start would end up here.
class OrphansComeHere {
 public:
  OrphansComeHere() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphansComeHere() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// What its filter forbids ends the helper at once as a limit (killed by the
// filter, also for a call through another ABI, which would otherwise end
// only the calling thread and leave the program waiting for the time-out);
// no process it started is left, and a new helper serves the next preview.
TEST_F(Helper, AForbiddenCallEndsTheHelperAsALimitAtOnce) {
  StartupOverride on(image_state());
  use_decode_helper(helper_);
  helper_->set_timeout(std::chrono::milliseconds(4000));
  OrphansComeHere orphans;
  std::vector<std::string> calls = {"fork", "clone-process", "mmap-exec", "mprotect-exec"};
#if defined(__x86_64__)
  calls.push_back("int80");
  calls.push_back("x32");
#endif
  for (const std::string& call : calls) {
    ASSERT_NO_THROW(helper_->start());
    const pid_t before = *helper_->pid();
    Bytes bad = request("call:" + call);
    BytesReader br(bad);
    auto t0 = std::chrono::steady_clock::now();
    PreviewResult res = make_preview(find_of(bad, "jpg"), &br);
    EXPECT_LT(ms_since(t0), 1000) << call;
    EXPECT_EQ(res.info, failure_text("DecoderLimit")) << call;
    EXPECT_FALSE(helper_->pid()) << call;
    EXPECT_NE(::kill(before, 0), 0) << call;

    Bytes png = small_png();
    BytesReader r(png);
    PreviewResult next = make_preview(find_of(png, "png"), &r);
    ASSERT_TRUE(next.img) << call << ": " << next.info;
    ASSERT_TRUE(helper_->pid());
    EXPECT_NE(*helper_->pid(), before) << call;
    EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{*helper_->pid()}) << call;
  }
}
#endif

// A reply that breaks the protocol is refused as soon as its head arrives,
// without waiting for bytes that do not come and without allocating what
// it claims; the preview names the protocol failure, never the kind the
// helper sent.
TEST_F(Helper, AMalformedReplyIsRefusedAtOnce) {
  StartupOverride on(image_state());
  use_decode_helper(helper_);
  helper_->set_timeout(std::chrono::milliseconds(4000));
  const std::string self = "/proc/self/status";
  for (const char* what : {"pixels-short", "pixels-long", "pixels-tall", "pixels-huge", "kind-long", "kind-escape",
                           "kind-empty", "message-long", "message-huge", "status", "magic"}) {
    ASSERT_NO_THROW(helper_->start());
    Bytes bad = request(std::string("reply:") + what);
    BytesReader br(bad);
    const bool peaks = fs::exists(self);
    if (peaks) std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t rss_before = peaks ? std::stoll(proc_status(::getpid())["VmRSS"]) : 0;
    auto t0 = std::chrono::steady_clock::now();
    PreviewResult res = make_preview(find_of(bad, "jpg"), &br, {360, 220});
    EXPECT_LT(ms_since(t0), 1000) << what;
    EXPECT_EQ(res.info, failure_text("DecoderProtocol")) << what;
    EXPECT_FALSE(res.img) << what;
    EXPECT_FALSE(helper_->pid()) << what;
    if (peaks) {
      EXPECT_LT(std::stoll(proc_status(::getpid())["VmHWM"]) - rss_before, 64 * 1024) << what << ": KiB";
    }
  }
  // The well-formed reply of the same hook is taken.
  ASSERT_NO_THROW(helper_->start());
  PreviewPicture p = helper_->decode(request("cpu:0"), {360, 360});
  EXPECT_EQ(p.picture.pixels, (Bytes{'a', 'b', 'c'}));
}

// A helper that has used half its CPU seconds makes way after its reply;
// one below that is kept.
TEST_F(Helper, IsReplacedAtHalfItsCpuSeconds) {
  const std::uint64_t half = static_cast<std::uint64_t>(HELPER_CPU_SECONDS) * 500000u;
  helper_->start();
  const pid_t first = *helper_->pid();
  EXPECT_EQ(helper_->decode(request("cpu:" + std::to_string(half - 1000000)), {360, 360}).picture.width, 1);
  EXPECT_EQ(helper_->pid(), first);
  EXPECT_EQ(helper_->decode(request("cpu:" + std::to_string(half + 1000000)), {360, 360}).picture.width, 1);
  EXPECT_FALSE(helper_->pid());
  EXPECT_NO_THROW(helper_->decode(small_png(), {360, 360}));
  EXPECT_NE(helper_->pid(), first);
}

// The user a helper runs as is asked at every request: a helper started
// for another user is replaced, one for the same user kept.
TEST_F(Helper, AChangedInvokingUserGetsANewHelper) {
  auto wanted = std::make_shared<std::optional<HelperUser>>();
  HelperLaunch l = test_launch();
  l.user = [wanted] { return *wanted; };
  DecodeHelper h(l);
  h.decode(small_png(), {360, 360});
  const pid_t as_nobody = *h.pid();
  h.decode(small_png(), {360, 360});
  EXPECT_EQ(h.pid(), as_nobody);
  *wanted = HelperUser{4321, 4322};
  h.decode(small_png(), {360, 360});
  ASSERT_TRUE(h.pid());
  EXPECT_NE(*h.pid(), as_nobody);
  EXPECT_NE(::kill(as_nobody, 0), 0);
  if (::geteuid() == 0 && fs::exists("/proc/self/status")) {
    EXPECT_EQ(proc_status(*h.pid())["Uid"].substr(0, 5), "4321\t");
  }
  const pid_t as_user = *h.pid();
  h.decode(small_png(), {360, 360});
  EXPECT_EQ(h.pid(), as_user);
}

// Where the address space limit is not enforced (macOS), the program
// watches the helper's footprint while it waits and ends a helper above
// its limit as a limit, long before the time-out.
TEST_F(Helper, AHelperAboveItsFootprintLimitIsEnded) {
  EXPECT_GT(process_footprint(::getpid()).value_or(0), 0);
  EXPECT_FALSE(process_footprint(-1));
  HelperLaunch l = test_launch();
  l.args.push_back("--test-no-address-limit");
  DecodeHelper h(l);
  h.start();
  std::optional<std::int64_t> idle = process_footprint(*h.pid());
  ASSERT_TRUE(idle);
  h.set_footprint_limit(*idle + 64 * MB);
  EXPECT_NO_THROW(h.decode(small_png(), {360, 360}));  // a picture stays below it
  auto t0 = std::chrono::steady_clock::now();
  try {
    h.decode(request("grow:256"), {360, 360});
    FAIL() << "no error";
  } catch (const DecoderFailure& e) {
    EXPECT_EQ(e.kind(), "DecoderLimit") << e.what();
  }
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_FALSE(h.pid());
  EXPECT_NO_THROW(h.decode(small_png(), {360, 360}));
}

// The footprint is read while the helper runs, not only while the program
// waits for it: a helper that stays above its limit after a reply is ended
// before the next request, which then gets a new helper.
TEST_F(Helper, AnIdleHelperAboveItsFootprintLimitIsEndedBeforeTheNextRequest) {
  HelperLaunch l = test_launch();
  l.args.push_back("--test-no-address-limit");
  DecodeHelper h(l);
  h.start();
  std::optional<std::int64_t> idle = process_footprint(*h.pid());
  ASSERT_TRUE(idle);
  h.set_footprint_limit(0);
  EXPECT_NO_THROW(h.decode(request("hold:256"), {360, 360}));
  const pid_t holding = *h.pid();
  h.set_footprint_limit(*idle + 64 * MB);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NO_THROW(h.decode(small_png(), {360, 360}));
  ASSERT_TRUE(h.pid());
  EXPECT_NE(*h.pid(), holding);
}

// The hello says whether the helper is confined; one that is not is a
// failed start, and its process is gone.
TEST_F(Helper, AHelperThatIsNotConfinedIsRefused) {
  HelperLaunch l = test_launch();
  l.args.push_back("--test-unconfined-hello");
  DecodeHelper h(l);
  try {
    h.start();
    FAIL() << "started";
  } catch (const DecoderFailure& e) {
    EXPECT_EQ(e.kind(), "DecoderStart");
    EXPECT_NE(std::string(e.what()).find("ohne Abschirmung"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(h.pid());
  EXPECT_FALSE(check_decode_helper(h));
}

}  // namespace
}  // namespace pixelfund
