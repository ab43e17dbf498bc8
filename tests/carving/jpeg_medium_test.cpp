// A medium built like a used memory card: real JPEG files (baseline,
// progressive, with EXIF and Multi-Picture attachments), one cut short, one
// overwritten in the middle by another picture, random bytes between them.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "carving/carve.h"
#include "tests/carving/jpeg_fixtures.h"
#include "tests/support/find_status_name.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund {
namespace {

// One item that carve() has to report. The label takes no part in the comparison, because lines()
// leaves it out.
struct Expect {
  std::int64_t offset, size;
  FindStatus status;
  std::string label;
};

// Renders offset, size, extension and status as one text per item, so two whole lists can be
// compared at once and a mismatch prints readably.
std::vector<std::string> lines(const std::vector<FoundItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(std::to_string(i.offset) + " " + std::to_string(i.size) + " " + i.ext + " " +
                  testing::status_name(i.status));
  return out;
}
// The extension is fixed to "jpg" here, so a find of another type at the right place still makes
// the lists differ.
std::vector<std::string> lines(const std::vector<Expect>& ex) {
  std::vector<std::string> out;
  for (const auto& e : ex)
    out.push_back(std::to_string(e.offset) + " " + std::to_string(e.size) + " jpg " + testing::status_name(e.status));
  return out;
}

// `want` grows beside spec.files from the same running offset `at`, in ascending order. The
// comparison at the end depends on that order: an extra, missing or misplaced find makes it fail.
TEST(JpegMediumTest, EveryPictureAtItsOffsetWithItsSizeAndStatus) {
  if (!testing::carvefx::have_convert()) GTEST_SKIP() << "ImageMagick convert not found";
  const auto base = testing::carvefx::convert_jpegs(32, false, 31);
  const auto prog = testing::carvefx::convert_jpegs(28, true, 32);

  tools::MediumSpec spec;
  spec.filler = tools::Filler::random;
  spec.seed = 77;
  std::vector<Expect> want;
  std::mt19937 rng(5);
  std::int64_t at = 3 * 512;
  // Leaves at least one filler byte, then rounds up to a sector or a 4096-byte boundary. If a
  // picture ends at 2536 and the random part is 0, the next one starts at align_up(2537, 512) =
  // 2560.
  auto gap = [&] { at = tools::align_up(at + 1 + rng() % 9000, rng() % 3 ? 512 : 4096); };
  // A negative `size` means that the whole of `data` is expected. `n` has to be taken before
  // `data` is moved into the list.
  auto add = [&](Bytes data, std::string label, FindStatus status = FindStatus::ok, std::int64_t size = -1) {
    const auto n = static_cast<std::int64_t>(data.size());
    spec.files.push_back({at, std::move(data), -1, label});
    want.push_back({at, size < 0 ? n : size, status, label});
    at += n;
    gap();
  };

  // Pictures are shared out by index: base[0] to base[25] and prog[1] to prog[22] are used here,
  // prog[0] is the overwriter, and base[26] to base[31] with prog[23] to prog[27] are left for the
  // Multi-Picture files below.
  for (int i = 0; i < 26; ++i) {
    if (i == 9) {
      // Cut short: only its first 60 % survive, zeros behind it up to the
      // next picture, whose start at a sector boundary ends it.
      const Bytes& cut = base[i];
      const auto keep = static_cast<std::int64_t>(cut.size() * 6 / 10);
      const std::int64_t start = at;
      spec.files.push_back({start, cut, keep, "cut"});
      // At least 700 zeros follow the kept part. With start 1536 and a picture of 10000 bytes,
      // keep is 6000 and next is align_up(8236, 512) = 8704, so the expected partial size is 7168,
      // zeros included.
      const std::int64_t next = tools::align_up(start + keep + 700, 512);
      spec.files.push_back({start + keep, Bytes(static_cast<std::size_t>(next - start - keep), 0), -1, "zeros"});
      want.push_back({start, next - start, FindStatus::partial, "cut"});
      // No gap() here: the next picture has to start exactly at `next`, because its signature is
      // what ends the cut one.
      at = next;
      continue;
    }
    if (i == 17) {
      // Overwritten from a sector in its middle on by another picture.
      const Bytes& victim = base[i];
      const std::int64_t start = at;
      // The overwriter starts on a sector boundary, where its signature can end the victim. It is
      // listed after the victim, and the later placement wins where the two overlap.
      const std::int64_t over = tools::align_up(start + static_cast<std::int64_t>(victim.size()) / 2, 512);
      spec.files.push_back({start, victim, -1, "victim"});
      want.push_back({start, over - start, FindStatus::partial, "victim"});
      at = over;
      add(prog[0], "overwriter");  // shorter than the victim's rest
      // The victim's last bytes still lie behind the overwriter. Moving past them keeps the next
      // picture off that remainder.
      at = std::max(at, tools::align_up(start + static_cast<std::int64_t>(victim.size()) + 1, 512));
      continue;
    }
    // 1 + i % 9 stays between 1 and 9, so the day in the EXIF date keeps its two digits.
    add(i % 3 == 0 ? tools::insert_segments(base[i], tools::exif_segment("2022:05:0" + std::to_string(1 + i % 9) + " 08:00:00"))
                   : base[i],
        "baseline " + std::to_string(i));
    if (i < 22) add(prog[i + 1], "progressive " + std::to_string(i + 1));
  }
  if (testing::carvefx::have_vips()) {
    for (bool progressive : {false, true})
      for (auto& pic : testing::carvefx::vips_jpegs(2, progressive))
        add(std::move(pic), progressive ? "vips progressive" : "vips baseline");
  }
  // Each of these is expected as one item that reaches over its two attached pictures. The
  // attachments must not turn up as finds of their own.
  for (int k = 0; k < 6; ++k) {
    const Bytes primary = tools::insert_segments(base[26 + k], tools::exif_segment("2024:01:02 03:04:05", k % 2));
    add(tools::with_mpf(primary, {prog[23 + k % 5], base[k]}, k % 2 == 0, k * 300),
        "mpf " + std::to_string(k));
  }
  spec.size = tools::align_up(at + 20000, 4096);
  // Without vips the list holds 24 baseline and 20 progressive pictures, the cut one, the victim,
  // its overwriter and 6 Multi-Picture files: 53 in total.
  ASSERT_GE(want.size(), 50u);

  testing::TempDir dir;
  const std::string path = dir.file("card.img");
  tools::write_medium(path, spec);
  {
    RawReader r(path);
    std::vector<FoundItem> items;
    CarveOptions o;
    o.emit = [&](FoundItem it) { items.push_back(std::move(it)); };
    const CarveResult res = carve(r, o);
    EXPECT_EQ(lines(items), lines(want));
    EXPECT_EQ(res.found, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(res.read_errors, 0);
  }
  {
    // The same medium in small chunks: every chunk boundary is crossed.
    BytesReader r(testing::read_file(path));
    std::vector<FoundItem> items;
    CarveOptions o;
    o.chunk = 16 * 1024;
    o.emit = [&](FoundItem it) { items.push_back(std::move(it)); };
    carve(r, o);
    EXPECT_EQ(lines(items), lines(want));
  }
}

// Runs the command-line tool and compares its output file byte for byte with build_medium() for
// the same description.
TEST(MediumToolTest, CommandWritesWhatTheLibraryBuilds) {
  const std::string tool = PIXELFUND_MAKE_MEDIUM;
  testing::TempDir dir;
  const Bytes a = tools::synthetic_jpeg({});
  const Bytes b(3000, 0xAB);
  testing::write_file(dir.file("a.jpg"), a);
  testing::write_file(dir.file("b.bin"), b);
  std::string out;
  for (bool random : {false, true}) {
    // In these arguments 64K is 65536 bytes, 3s is sector 3 at byte 1536, and --cut applies to the
    // file placed just before it.
    std::vector<std::string> argv = {tool, dir.file("m.img"), "64K", "--place", "3s",
                                     dir.file("a.jpg"), "--cut", "1000", "--place", "5s",
                                     dir.file("b.bin"), "--place", "1K", dir.file("a.jpg")};
    if (random) argv.insert(argv.end(), {"--random", "9"});
    ASSERT_EQ(testing::run_program(argv, &out), 0) << out;
    tools::MediumSpec spec;
    spec.size = 65536;
    if (random) spec.filler = tools::Filler::random, spec.seed = 9;
    // The files stand in command order, not by offset, because order decides which one wins where
    // placements overlap.
    spec.files = {{3 * 512, a, 1000, ""}, {5 * 512, b, -1, ""}, {1024, a, -1, ""}};
    EXPECT_EQ(testing::read_file(dir.file("m.img")), tools::build_medium(spec)) << random;
  }
  // 3000 bytes placed at 1000 would end at 4000, beyond a medium of 1024 bytes, so the command has
  // to fail.
  EXPECT_NE(testing::run_program({tool, dir.file("x.img"), "1K", "--place", "1000", dir.file("b.bin")}), 0);
}

TEST(MediumToolTest, RenderingInPiecesEqualsTheWhole) {
  tools::MediumSpec spec;
  spec.size = 100000;
  spec.filler = tools::Filler::random;
  // The first file covers bytes 100 to 5099. The second is cut to 3000 bytes and covers 3000 to
  // 5999. The third ends exactly at the medium's last byte.
  spec.files = {{100, Bytes(5000, 1), -1, ""}, {3000, Bytes(4000, 2), 3000, ""}, {99990, Bytes(10, 3), -1, ""}};
  const Bytes whole = tools::build_medium(spec);
  std::uint8_t fill[2];
  // Filler can be computed for a position on its own, here for bytes 6000 and 6001, without
  // rendering what comes before.
  tools::fill_bytes(spec.filler, spec.seed, 6000, fill, 2);
  EXPECT_EQ(whole[100], 1);
  EXPECT_EQ(whole[2999], 1);
  EXPECT_EQ(whole[3000], 2);  // the later placement wins
  EXPECT_EQ(whole[5999], 2);
  EXPECT_EQ(whole[6000], fill[0]);  // cut after 3000 bytes: filler again
  EXPECT_EQ(whole[6001], fill[1]);
  tools::SpecReader r(spec);
  std::mt19937 rng(1);
  for (int i = 0; i < 500; ++i) {
    const std::int64_t off = rng() % 100000, n = rng() % 20000;
    const Bytes got = r.pread(off, n);
    // A read that runs past the end is shortened, not refused: at offset 99000 a request for 5000
    // bytes gives 1000.
    const Bytes want(whole.begin() + off, whole.begin() + std::min<std::int64_t>(off + n, 100000));
    ASSERT_EQ(got, want) << off << " " << n;
  }
  // 99995 + 10 is 5 bytes past the medium's end, which build_medium() refuses by throwing.
  spec.files.push_back({99995, Bytes(10, 4), -1, "too far"});
  EXPECT_THROW(tools::build_medium(spec), std::runtime_error);
}

}  // namespace
}  // namespace pixelfund
