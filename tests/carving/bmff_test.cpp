/*
 * Checks how parse_bmff measures a picture made of a chain of length-prefixed boxes: where the
 * file ends, whether the find is ok, open or no find, and which extension it gets. The table tests
 * join boxes into byte strings, parse them through parse_as_engine and compare the result, mostly
 * as the text from show, with ok_find, open_find or NONE. The parser takes the available length
 * apart from the reader, so a header can claim megabytes that are not in memory. Further tests run
 * the whole carver, count and fail reads, and measure files written by real encoders.
 */
#include "carving/bmff.h"

#include <gtest/gtest.h>

#include "carving/carve.h"
#include "carving/signatures.h"
#include "tests/carving/fmt2_fixtures.h"
#include "tests/support/find_status_name.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"
#include "tools/jpeg_fixture.h"

namespace pixelfund {
namespace {

using namespace testing::fmt2;
using testing::MediumBuilder;

// One input and the text that show must give for it. The result is compared as text, so a wrong
// size, status or extension appears in the failure message itself.
struct BmffCase {
  const char* name;
  Bytes data;
  std::string want;
  std::int64_t avail = -1;  // default: the bytes given
};

// Parses at offset 0. When avail is set it may exceed the bytes held, which lets a box with a huge
// claimed size count as fitting although its payload is not there.
std::string run(const BmffCase& c) {
  BytesReader r(c.data);
  return show(parse_as_engine(parse_bmff, r, 0,
                        c.avail >= 0 ? c.avail : std::int64_t(c.data.size())));
}

// The find is ok once a data box (mdat or idat) has been passed, and open if the chain stops
// before one. A known box that overruns the medium yields no find at all.
TEST(BmffTest, BoxChains) {
  const Bytes heic = heif_file("heic", {"mif1", "heic"});  // 24 + 108 + 308
  const std::int64_t n = std::int64_t(heic.size());
  // A valid start without picture data, 128 bytes long. Cases built on it show what the following
  // box adds: with idat of 50 payload bytes the file ends at 128 + 8 + 50 = 186, while a box that
  // stops the chain leaves an open find of 128.
  const Bytes head = cat({ftyp("heic", {"mif1"}), box("meta", 100)});  // 20 + 108
  // Sizes in box headers count the header too. A 64-bit header takes 16 bytes instead of 8, so an
  // mdat with 1000 bytes of payload ends the file at 128 + 16 + 1000 = 1144.
  const BmffCase cases[] = {
      {"heic followed by zeros", cat({heic, Bytes(600, 0)}), ok_find(n, "heic")},
      {"heic at the very end", heic, ok_find(n, "heic")},
      {"second ftyp ends the first file", cat({heic, heic}), ok_find(n, "heic")},
      {"idat counts as data", cat({head, box("idat", 50), Bytes(16, 0)}),
       ok_find(128 + 58, "heic")},
      {"no data box: open", cat({head, Bytes(16, 0)}), open_find(128, "heic")},
      {"mdat running to the end (size 0) is not part",
       cat({head, box_header(0, "mdat"), filler(500)}), open_find(128, "heic")},
      {"64-bit mdat", cat({head, box64("mdat", filler(1000))}),
       ok_find(128 + 1016, "heic")},
      {"64-bit size below 8 stops",
       cat({head, box_header64(7, "mdat"), filler(32)}), open_find(128, "heic")},
      {"64-bit size that leaves 64 bits",
       cat({head, box_header64(~0ull, "mdat"), filler(32)}), NONE},
      {"32-bit sizes 2 to 7 stop", cat({head, box_header(7, "mdat"), filler(32)}),
       open_find(128, "heic")},
      {"printable unknown type is skipped",
       cat({head, box("abcd", 20), box("mdat", 10), Bytes(8, 0)}),
       ok_find(128 + 28 + 18, "heic")},
      {"printable unknown box running past the medium ends the file before it",
       cat({heic, box_header(0x7fffff00u, "Qz3a"), filler(64)}), ok_find(n, "heic")},
      {"known box running past the medium drops the file",
       cat({heic, box_header(0x7fffff00u, "free"), filler(64)}), NONE},
      {"non-printable type stops",
       cat({head, box(std::string_view("ab\x7f" "d", 4), 20), box("mdat", 10)}),
       open_find(128, "heic")},
      {"type with a byte below 0x20 stops",
       cat({head, box(std::string_view("ab\x1f" "d", 4), 20), box("mdat", 10)}),
       open_find(128, "heic")},
      {"header cut short at the end", cat({heic, Bytes{0, 0, 0, 9, 'f', 'r', 'e'}}),
       ok_find(n, "heic")},
      {"64-bit header cut short at the end",
       cat({heic, box_header(1, "free"), Bytes{0, 0, 0}}), ok_find(n, "heic")},
      {"last box one byte past the medium", Bytes(heic.begin(), heic.end() - 1), NONE},
      {"ftyp size 0", cat({box_header(0, "ftyp"), Bytes{'h', 'e', 'i', 'c'}, filler(200)}),
       NONE},
      {"ftyp size 1 reads the brand as its large size",
       cat({box_header(1, "ftyp"), Bytes{'h', 'e', 'i', 'c', 0, 0, 0, 0},
            box("meta", 8), box("mdat", 8)}),
       NONE},
      {"heif without meta", cat({ftyp("mif1"), box("moov", 30), box("mdat", 30)}), NONE},
      {"cr3 with moov and mdat", cr3_file(), ok_find(std::int64_t(cr3_file().size()), "cr3")},
      {"cr3 without moov, with meta",
       cat({ftyp("crx ", {"crx "}), box("meta", 30), box("mdat", 30)}), NONE},
      {"cr3 with moov only: open", cat({ftyp("crx "), box("moov", 30)}),
       open_find(16 + 38, "cr3")},
      {"head shorter than 4 bytes", Bytes{0, 0, 0}, NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.name;
}

// Slack behind a whole picture whose first eight bytes read as a box of four
// printable letters with a size that fits the medium.
TEST(BmffTest, UnknownBoxBehindAWholePictureIsSlack) {
  const Bytes heic = heif_file("heic", {"mif1", "heic"});
  const Bytes cr3 = cr3_file();
  // The header claims 445607849 bytes but only 64 follow it. The type is printable, so nothing but
  // its being unknown and its place behind the picture data tells it from a real box.
  const Bytes slack = cat({box_header(445607849, "jZO]"), filler(64)});
  const Bytes head = cat({ftyp("heic", {"mif1"}), box("meta", 100)});  // 128 bytes
  // Without this the slack box would overrun the medium and be rejected for that reason alone.
  // Here it fits: behind the 128-byte head it ends at 445607977, below 480 MiB (503316480), so the
  // open case takes it in.
  const std::int64_t big = 480 * MB;  // the size fits within the limit
  const BmffCase cases[] = {
      {"heic", cat({heic, slack}), ok_find(std::int64_t(heic.size()), "heic"), big},
      {"cr3", cat({cr3, slack}), ok_find(std::int64_t(cr3.size()), "cr3"), big},
      {"idat makes a heif whole", cat({ftyp("mif1"), box("meta", 40), box("idat", 20), slack}),
       ok_find(16 + 48 + 28, "heif"), big},
      // Before the picture is whole, such a box may still be part of it.
      {"unknown box before the mdat", cat({head, box("abcd", 20), box("mdat", 10), Bytes(8, 0)}),
       ok_find(128 + 28 + 18, "heic"), big},
      {"meta without data", cat({head, slack}), open_find(128 + 445607849, "heic"), big},
      // Known top-level boxes still belong to the file.
      {"free box behind the mdat", cat({heic, box("free", 30), slack}),
       ok_find(std::int64_t(heic.size()) + 38, "heic"), big},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.name;

  // On a medium: the pictures behind the slack are found on their own.
  const std::int64_t jpeg_at = 64 * 1024, next_at = 192 * 1024;
  tools::SyntheticJpeg js;
  js.entropy_size = 20000;
  const Bytes jpeg = tools::synthetic_jpeg(js);
  js.seed = 2;
  const Bytes jpeg2 = tools::synthetic_jpeg(js);
  // The false box starts right behind the heic and claims 600000 bytes, which fits in the 1 MiB
  // medium and spans both JPEGs. Were it counted as part of the heic, the find would cover them.
  MediumBuilder m(MB);
  m.place(0, heic).place(std::int64_t(heic.size()), cat({box_header(600000, "jZO]"), filler(64)}));
  m.place(jpeg_at, jpeg).place(next_at, jpeg2);
  BytesReader r(m.bytes());
  std::string got;
  CarveOptions opts;
  opts.emit = [&](FoundItem it) {
    got += std::to_string(it.offset) + " " + std::to_string(it.size) + " " + it.ext + " " +
           testing::status_name(it.status) + "\n";
  };
  // The emitted lines are joined in the order they arrive and compared as a whole, so an extra,
  // missing or reordered find fails the test too.
  carve(r, opts);
  EXPECT_EQ(got, "0 " + std::to_string(heic.size()) + " heic ok\n" + std::to_string(jpeg_at) +
                     " " + std::to_string(jpeg.size()) + " jpg ok\n" + std::to_string(next_at) +
                     " " + std::to_string(jpeg2.size()) + " jpg ok\n");
}

TEST(BmffTest, ExtensionFromBrands) {
  struct Case {
    const char* name;
    Bytes ftyp_box;
    std::string ext;
  };
  Bytes size18 = ftyp("mif1", {"avif"});
  // The box length is a big-endian number in the first four bytes, so index 3 is its low byte. The
  // brand occupies bytes 16 to 19 and a box of 18 cuts it in half, so it must not count.
  size18[3] = 18;  // the brand at 16 lies partly outside the box
  size18.resize(18);
  Bytes size20 = ftyp("mif1", {"avif"});
  // An "ftyp" box of 200 bytes: brands at 16 to 60 count, later ones not.
  std::vector<std::string_view> many(11, "mif1");
  // Compatible brands start at 16 and take 4 bytes each: eleven fill 16 to 59, which puts the
  // twelfth at 60.
  many.push_back("avif");  // at 60: counts
  Bytes big = ftyp("mif1", many);
  std::vector<std::string_view> late(12, "mif1");
  late.push_back("crx ");  // at 64: ignored
  Bytes big_late = ftyp("mif1", late);
  // Pads both boxes to 200 bytes and rewrites the length to match. The padding keeps the brand at
  // 64 well inside its box, so it is ignored for its position and not because the box ends there.
  for (Bytes* b : {&big, &big_late}) {
    b->resize(200, 0);
    (*b)[2] = 0;
    (*b)[3] = 200;
  }
  const Case cases[] = {
      {"mif1 with heic", ftyp("mif1", {"heic"}), "heic"},
      {"heic with avif", ftyp("heic", {"avif"}), "avif"},
      {"avis", ftyp("avis"), "avif"},
      {"crx wins over everything", ftyp("avif", {"heic", "crx "}), "cr3"},
      {"msf1 alone", ftyp("msf1", {"iso8"}), "heif"},
      {"hevx", ftyp("mif1", {"hevx"}), "heic"},
      {"minor version plays no part", cat({box_header(16, "ftyp"),
                                            Bytes{'m', 'i', 'f', '1', 'h', 'e', 'i', 'c'}}),
       "heif"},
      {"size 18: no compatible brand", size18, "heif"},
      {"size 20: one compatible brand", size20, "avif"},
      {"size 200: brand at 60 counts", big, "avif"},
      {"size 200: brand at 64 does not", big_late, "heif"},
  };
  // Each ftyp box gets the smallest tail that makes a whole file: an index box, moov for cr3 and
  // meta for the others, then an empty mdat.
  for (const auto& c : cases) {
    // A size-18 box is followed by a meta box at 18, whatever its brands.
    const Bytes file = cat({c.ftyp_box, box(c.ext == "cr3" ? "moov" : "meta", 8),
                            box("mdat", 8)});
    const auto got = parse_as_engine(parse_bmff, file);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ext, c.ext) << c.name;
    // The size proves that the next box was looked for at the stated ftyp length: with the box of
    // 18 bytes the file is 18 + 16 + 16 = 50 bytes long.
    EXPECT_EQ(got->size, std::int64_t(file.size())) << c.name;
  }
}

TEST(BmffTest, FiveHundredMebibyteLimit) {
  // The reader holds only the headers; avail says how far the medium goes.
  const Bytes head = cat({ftyp("heic"), box("meta", 100)});
  const std::uint64_t lim = 500 * MB;
  // The head is 16 + 108 = 124 bytes. An mdat whose full length is lim - h therefore ends exactly
  // at the limit, and one byte more must drop the file instead of shortening it.
  const std::uint64_t h = head.size();
  struct Case {
    const char* name;
    std::uint64_t mdat;
    std::int64_t avail;
    std::string want;
  };
  // The first pair has 600 MiB available, so the limit alone decides. The second pair stays tiny,
  // so the end of the medium alone decides.
  const Case cases[] = {
      {"ends at the limit", lim - h, 600 * MB, ok_find(std::int64_t(lim), "heic")},
      {"one byte past the limit", lim - h + 1, 600 * MB, NONE},
      {"ends at the medium's end", 1000, std::int64_t(h) + 1000, ok_find(std::int64_t(h) + 1000, "heic")},
      {"one byte past the medium", 1001, std::int64_t(h) + 1000, NONE},
  };
  for (const auto& c : cases) {
    BytesReader r(cat({head, box_header64(c.mdat, "mdat")}));
    EXPECT_EQ(show(parse_as_engine(parse_bmff, r, 0, c.avail)), c.want) << c.name;
  }
}

TEST(BmffTest, ReadsOnlyBoxHeaders) {
  // A 40 MiB mdat costs one header read, never its payload.
  const Bytes head = cat({ftyp("heic"), box("meta", 100)});
  // The medium ends exactly with the mdat. Any bytes behind it could cost another header read and
  // upset the exact call count below.
  MediumBuilder m(std::int64_t(head.size()) + 16 + 40 * MB);
  m.place(0, head).place(std::int64_t(head.size()), box_header64(16 + 40 * MB, "mdat"));
  BytesReader inner(m.bytes());
  testing::FaultyReader r(inner);
  const auto got = parse_as_engine(parse_bmff, r, 0, r.size());
  EXPECT_EQ(show(got), ok_find(r.size(), "heic"));
  // At most 128 bytes may be requested in total, however large the payload is.
  EXPECT_LE(r.bytes_requested(), 64 + 4 * 16);
  EXPECT_EQ(r.calls(), 4);  // head, ftyp, meta, mdat
}

TEST(BmffTest, ReadErrorMeansNoFile) {
  const Bytes file = cat({heif_file("heic", {}), Bytes(64, 0)});
  BytesReader inner(file);
  testing::FaultyReader r(inner);
  // The 16-byte ftyp and the 108-byte meta put the mdat header at 124 to 131, so the parser gets
  // through two good boxes before the read fails. The error has to leave parse_bmff as an
  // exception, not as a shorter or open find.
  r.fail_range(130, 131);  // inside the mdat header
  EXPECT_THROW(parse_bmff(r, 0, r.size()), OsError);
}

// Pictures written by the standard encoders are measured to their last byte,
// also with random bytes before them and zeros after.
TEST(BmffTest, RealEncoderFiles) {
  testing::TempDir dir;
  const std::string png = dir.file("in.png");
  if (testing::find_program("vips").empty()) GTEST_SKIP() << "vips missing";
  ASSERT_EQ(testing::run_program({"vips", "black", dir.file("black.v"), "64", "48"}), 0);
  // Multiplies the black image by 1 and adds 90, giving a flat grey PNG as the common source for
  // the encoders.
  ASSERT_EQ(testing::run_program({"vips", "linear", dir.file("black.v"), png, "1", "90"}), 0);
  struct Tool {
    std::vector<std::string> argv;
    std::string out, ext;
  };
  std::vector<Tool> tools = {
      {{"vips", "copy", png, dir.file("v.heic")}, dir.file("v.heic"), "heic"},
      {{"vips", "copy", png, dir.file("v.avif")}, dir.file("v.avif"), "avif"},
  };
  // This encoder is optional: without it the files from vips are still checked, whereas a missing
  // vips skips the test.
  if (!testing::find_program("heif-enc").empty())
    tools.push_back({{"heif-enc", "-o", dir.file("h.heic"), png}, dir.file("h.heic"), "heic"});
  for (const auto& t : tools) {
    std::string out;
    ASSERT_EQ(testing::run_program(t.argv, &out), 0) << out;
    const Bytes file = testing::read_file(t.out);
    MediumBuilder m(4096 + std::int64_t(file.size()) + 4096);
    // The fill has to come before the placing, which overwrites it. Random bytes then remain only
    // in the 4096 before the picture.
    m.random_fill(7);
    m.place(4096, file).place(4096 + std::int64_t(file.size()), Bytes(4096, 0));
    BytesReader r(m.bytes());
    // The available length counts from the picture's offset, hence the 4096 taken off the reader's
    // size.
    EXPECT_EQ(show(parse_as_engine(parse_bmff, r, 4096, r.size() - 4096)),
              ok_find(std::int64_t(file.size()), t.ext))
        << t.argv[0] << " " << t.out;
    // The same file one byte short is no find.
    BytesReader cut(Bytes(file.begin(), file.end() - 1));
    // The last box now claims one byte more than there is, so the file is dropped rather than
    // reported as cut short.
    EXPECT_EQ(show(parse_as_engine(parse_bmff, cut, 0, cut.size())), NONE) << t.out;
  }
}

}  // namespace
}  // namespace pixelfund
