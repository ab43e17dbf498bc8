#include "carving/signatures.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pixelfund {
namespace {

// Takes a string_view because many signatures contain zero bytes, at which a C string would end.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Maps no match to the text none, so that a result and an expectation compare as plain strings.
std::string name_of(std::optional<SigGroup> g) {
  return g ? std::string(group_name(*g)) : "none";
}

TEST(SignatureTest, AcceptsExactlyTheListedBytes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    const char* want;
  };
  // The sv suffix keeps zero bytes inside the literals and counts them. Literals such as "\x18"
  // "ftyp" are split because f is a hex digit and would otherwise become part of the escape.
  const Case cases[] = {
      {"\xff\xd8\xff\xe1"sv, "jpg"},
      {"\xff\xd8\xff\xc0"sv, "jpg"},
      {"\xff\xd8\xff\xfe"sv, "jpg"},
      {"\xff\xd8\xff\xff"sv, "none"},  // fill byte right after SOI
      {"\xff\xd8\xff\xbf"sv, "none"},
      {"\xff\xd8\xff"sv, "none"},      // cut by the end of the buffer
      {"\x89PNG\r\n\x1a\n"sv, "png"},
      {"\x89PNG\r\n\x1a"sv, "none"},
      {"GIF87a"sv, "gif"},
      {"GIF89a"sv, "gif"},
      {"GIF88a"sv, "none"},
      {"GIF89b"sv, "none"},
      {"BM\x10\x20\x30\x40\0\0\0\0"sv, "bmp"},
      {"BM\x0a\x0d\x0a\x0d\0\0\0\0"sv, "bmp"},  // the dot takes line ends too
      {"BM\x10\x20\x30\x40\0\0\x01\0"sv, "none"},
      {"RIFF\x0a\0\0\0WEBP"sv, "webp"},
      {"RIFF\x0a\0\0\0WAVE"sv, "none"},
      {"II*\0"sv, "tiff"},
      {"MM\0*"sv, "tiff"},
      {"IIRO\x08\0"sv, "tiff"},
      {"IIRS\x08\0"sv, "tiff"},
      {"IIU\0"sv, "tiff"},
      {"IIRO\x09\0"sv, "none"},
      {"MM*\0"sv, "none"},
      {"II*\0ftypheic"sv, "tiff"},  // the earlier alternative wins
      {"\0\0\0\x18" "ftypheic"sv, "bmff"},
      {"\0\0\0\x18" "ftypavif"sv, "bmff"},
      {"\0\0\0\x18" "ftypcrx "sv, "bmff"},
      {"\0\0\0\x18" "ftypmp42"sv, "none"},
      {"\0\0\0\x18" "ftypcrx"sv, "none"},
      {"\xff\xff\xff\xff" "ftypmif1"sv, "bmff"},
      {"FOVbftypheic"sv, "bmff"},  // bmff comes before x3f
      {"FUJIFILMCCD-RAW "sv, "raf"},
      {"FUJIFILMCCD-RAW"sv, "none"},
      {"II\x1a\0\0\0HEAPCCDR"sv, "crw"},
      {"II\x1a\0\0\0HEAPCCDX"sv, "none"},
      {"\0MRM\x01\x02\x03\x04\0PRD"sv, "mrw"},
      {"\0MRM\x01\x02\x03\x04\0PRX"sv, "none"},
      {"FOVb"sv, "x3f"},
      {"8BPS\0\x01"sv, "psd"},
      {"8BPS\0\x02"sv, "psd"},
      {"8BPS\0\x03"sv, "none"},
      {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv, "none"},
  };
  for (const auto& c : cases) {
    const Bytes b = B(c.bytes);
    EXPECT_EQ(name_of(SIG_RE.match(b, 0)), c.want) << "case index " << (&c - cases);
  }
}

TEST(SignatureTest, AnchoredAtThePositionAndCutAtTheBuffer) {
  // The length 16 is 2 filler bytes, 8 of PNG and 6 of GIF, so the two signatures start at 2 and
  // 10.
  const Bytes b = B(std::string("xx\x89PNG\r\n\x1a\nGIF89a", 16));
  EXPECT_EQ(name_of(SIG_RE.match(b, 0)), "none");
  EXPECT_EQ(name_of(SIG_RE.match(b, 2)), "png");
  EXPECT_EQ(name_of(SIG_RE.match(b, 3)), "none");  // no search forward
  EXPECT_EQ(name_of(SIG_RE.match(b, 10)), "gif");
  EXPECT_EQ(name_of(SIG_RE.match(b, 16)), "none");
  // A position far behind the buffer is allowed and gives no match.
  EXPECT_EQ(name_of(SIG_RE.match(b, 1000)), "none");
  // The same bytes seen through a shorter view are cut off.
  EXPECT_EQ(name_of(SIG_RE.match(ByteView(b).first(15), 10)), "none");
}

// An independent description of the twelve signatures: each alternative is
// a list of byte predicates; the first group with a matching alternative
// wins. Compared with the matcher on many near-miss inputs.
using Pred = std::function<bool(std::uint8_t)>;
// A predicate judges one byte, and its place in the list is the byte's offset from the start of
// the signature.
Pred lit(std::uint8_t c) { return [c](std::uint8_t x) { return x == c; }; }
Pred any() { return [](std::uint8_t) { return true; }; }
Pred range(std::uint8_t lo, std::uint8_t hi) {
  return [lo, hi](std::uint8_t x) { return x >= lo && x <= hi; };
}
std::vector<Pred> text(std::string_view s) {
  std::vector<Pred> v;
  for (char c : s) v.push_back(lit(static_cast<std::uint8_t>(c)));
  return v;
}
// Puts the parts end to end, so fixed text, free bytes and byte sets share one list whose length
// is the number of bytes the signature needs.
std::vector<Pred> join(std::initializer_list<std::vector<Pred>> parts) {
  std::vector<Pred> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// The alternatives of a group may differ in length: the TIFF ones take 4 or 6 bytes.
struct RefGroup {
  SigGroup group;
  std::vector<std::vector<Pred>> alts;
};

// The order of the groups is part of the description, since ref_match takes the first that fits.
// FOVbftypheic fits both bmff and x3f, and bmff has to stand first to win.
std::vector<RefGroup> reference() {
  using namespace std::string_view_literals;
  std::vector<RefGroup> g;
  g.push_back({SigGroup::jpg, {join({text("\xff\xd8\xff"sv), {range(0xC0, 0xFE)}})}});
  g.push_back({SigGroup::png, {text("\x89PNG\r\n\x1a\n"sv)}});
  g.push_back({SigGroup::gif, {join({text("GIF8"), {[](std::uint8_t x) { return x == '7' || x == '9'; }}, text("a")})}});
  g.push_back({SigGroup::bmp, {join({text("BM"), {any(), any(), any(), any()}, text("\0\0\0\0"sv)})}});
  g.push_back({SigGroup::webp, {join({text("RIFF"), {any(), any(), any(), any()}, text("WEBP")})}});
  g.push_back({SigGroup::tiff,
               {text("II*\0"sv), text("MM\0*"sv), text("IIRO\x08\0"sv), text("IIRS\x08\0"sv),
                text("IIU\0"sv)}});
  // One alternative of 12 bytes for each brand. The brand crx needs its trailing space to fill
  // four bytes.
  std::vector<std::vector<Pred>> brands;
  for (auto b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif",
                 "avis", "crx "})
    brands.push_back(join({{any(), any(), any(), any()}, text("ftyp"), text(b)}));
  g.push_back({SigGroup::bmff, brands});
  g.push_back({SigGroup::raf, {text("FUJIFILMCCD-RAW ")}});
  g.push_back({SigGroup::crw, {text("II\x1a\0\0\0HEAPCCDR"sv)}});
  g.push_back({SigGroup::mrw, {join({text("\0MRM"sv), {any(), any(), any(), any()}, text("\0PRD"sv)})}});
  g.push_back({SigGroup::x3f, {text("FOVb")}});
  g.push_back({SigGroup::psd, {join({text("8BPS\0"sv), {[](std::uint8_t x) { return x == 1 || x == 2; }}})}});
  return g;
}

std::optional<SigGroup> ref_match(const std::vector<RefGroup>& ref, ByteView b, std::size_t pos) {
  for (const auto& g : ref)
    for (const auto& alt : g.alts) {
      // The first test must come before the subtraction, which is unsigned and would wrap to a
      // huge number for a position behind the buffer.
      if (b.size() < pos || b.size() - pos < alt.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < alt.size() && ok; ++i) ok = alt[i](b[pos + i]);
      if (ok) return g.group;
    }
  return std::nullopt;
}

TEST(SignatureTest, AgreesWithAnIndependentDescriptionOnNearMisses) {
  const auto ref = reference();
  // Seeds: one accepted example per alternative.
  std::vector<Bytes> seeds;
  for (const auto& g : ref)
    for (const auto& alt : g.alts) {
      Bytes s;
      for (std::size_t i = 0; i < alt.size(); ++i) {
        // Picks the smallest byte the predicate accepts: 0 for a free byte, 0xC0 for the JPEG
        // range, the digit 7 for GIF. The loop ends because each predicate accepts at least one
        // byte value.
        int c = 0;
        while (!alt[i](static_cast<std::uint8_t>(c))) ++c;
        s.push_back(static_cast<std::uint8_t>(c));
      }
      seeds.push_back(s);
    }
  // The fixed seed makes a failing round come back when the same build runs again.
  std::mt19937 rng(12345);
  int matched = 0;
  for (int round = 0; round < 200000; ++round) {
    Bytes b = seeds[rng() % seeds.size()];
    // Up to three extra bytes check that whatever follows a signature does not matter.
    b.resize(b.size() + rng() % 4, static_cast<std::uint8_t>(rng()));
    // Mutate up to three bytes, sometimes into a neighbour value.
    const int muts = static_cast<int>(rng() % 4);
    for (int m = 0; m < muts && !b.empty(); ++m) {
      auto& x = b[rng() % b.size()];
      // Half of the changes set a random byte, the others add -1, 0 or 1. The cast keeps the low
      // eight bits, so 0 can become 0xFF and 0xFF can become 0.
      x = rng() % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(x + (rng() % 3) - 1);
    }
    // About one input in eight is cut short, possibly to nothing, to exercise signatures that run
    // past the buffer.
    if (rng() % 8 == 0 && !b.empty()) b.resize(rng() % b.size());
    const auto want = ref_match(ref, b, 0);
    if (want) ++matched;
    // may_match is held to one direction only: it must not turn away a real match, but it may
    // accept bytes that match no group.
    if (want) {
      ASSERT_TRUE(SigMatcher::may_match(b, 0)) << "round " << round;
    }
    ASSERT_EQ(name_of(SIG_RE.match(b, 0)), name_of(want)) << "round " << round;
  }
  // Guards against a hollow comparison in which both sides nearly always answer none.
  EXPECT_GT(matched, 10000);
}

// The order check of the format table: two rows swapped are caught.
constexpr bool swapped_rows_are_out_of_order(std::size_t a, std::size_t b) {
  // Swaps rows in a copy, as the table itself is constant. Everything here runs at compile time,
  // so a wrong order stops the build.
  auto rows = std::to_array(FORMATS);
  std::swap(rows[a], rows[b]);
  return !rows_in_group_order(rows);
}
static_assert(rows_in_group_order(FORMATS));
// One swap of neighbours and one of the first and last rows, so the check must notice both small
// and large displacements.
static_assert(swapped_rows_are_out_of_order(2, 3));
static_assert(swapped_rows_are_out_of_order(0, SIG_GROUP_COUNT - 1));

// The first-byte table drawn from the signatures of FORMATS holds exactly
// the bytes the matcher's first-byte test once named by hand.
constexpr bool first_bytes_are_the_old_ones() {
  std::array<bool, 256> old{};
  for (int b : {0xFF, 0x89, int{'G'}, int{'B'}, int{'R'}, int{'I'}, int{'M'}, int{'F'}, 0x00, int{'8'}})
    old[static_cast<std::size_t>(b)] = true;
  return old == SIG_FIRST_BYTES;
}
static_assert(first_bytes_are_the_old_ones());

// A row without its signatures, its extensions or a date reader is caught,
// and so is one whose preview route does not suit its extensions; a
// signature text is read as written.
constexpr bool row_check_catches(int what) {
  SigFormat f = FORMATS[0];
  if (what == 0) f.signatures = {};
  if (what == 1) f.exts = {};
  if (what == 2) f.date = static_cast<DateReader>(DATE_READER_COUNT);
  if (what == 3) f.preview = PreviewRoute::embedded_jpeg;  // a photo format
  if (what == 4) {  // a RAW format
    f = format_of(SigGroup::raf);
    f.preview = PreviewRoute::decode;
  }
  return !row_complete(f);
}
static_assert(row_complete(FORMATS[0]) && row_check_catches(0) && row_check_catches(1) &&
              row_check_catches(2) && row_check_catches(3) && row_check_catches(4));
static_assert(compile_sig("\xFF[\xC0-\xFE].\\."_sig).len == 4);
static_assert(compile_sig("\xFF[\xC0-\xFE].\\."_sig).lo[1] == 0xC0 &&
              compile_sig("\xFF[\xC0-\xFE].\\."_sig).hi[1] == 0xFE);
static_assert(compile_sig("..\\."_sig).hi[0] == 0xFF && compile_sig("..\\."_sig).lo[2] == '.' &&
              compile_sig("..\\."_sig).hi[2] == '.');

TEST(SignatureTest, EveryRowHasItsSignaturesParserAndDateReader) {
  for (const SigFormat& f : FORMATS) {
    EXPECT_TRUE(row_complete(f)) << f.name;
    EXPECT_GT(f.signatures.size(), 0u) << f.name;
    EXPECT_NE(parser_for(f.group), nullptr) << f.name;
  }
  // Every signature of a row matches as its own group (none is shadowed by
  // an earlier group): its lowest bytes, padded to the longest signature.
  for (const GroupSig& s : SIG_PATTERNS) {
    Bytes b(SIG_MAX_LEN, 0);
    for (std::size_t k = 0; k < s.bytes.len; ++k) b[k] = s.bytes.lo[k];
    if (s.group != SigGroup::bmp) {  // BM with zero size bytes: still bmp
      EXPECT_EQ(name_of(SIG_RE.match(b, 0)), std::string(group_name(s.group)));
    }
    EXPECT_TRUE(SigMatcher::may_match(b, 0)) << group_name(s.group);
  }
  EXPECT_EQ(SIG_MAX_LEN, 16u);
  EXPECT_EQ(SIG_COUNT, 27u);
}

TEST(SignatureTest, TablesCoverEveryGroup) {
  // Every carved extension is a known picture extension.
  for (SigGroup g : SIG_GROUPS) {
    EXPECT_FALSE(carve_group_exts(g).empty()) << group_name(g);
    for (const auto& e : carve_group_exts(g))
      EXPECT_TRUE(PHOTO_EXTS.count(e) || RAW_EXTS.count(e)) << e;
    EXPECT_NE(parser_for(g), nullptr);
  }
  std::string names;
  for (SigGroup g : SIG_GROUPS) names += std::string(group_name(g)) + " ";
  // Pins both the names and the order of SIG_GROUPS; each name is followed by a space, the last
  // one too.
  EXPECT_EQ(names, "jpg png gif bmp webp tiff bmff raf crw mrw x3f psd ");
  EXPECT_EQ(carve_group_exts(SigGroup::tiff).size(), 19u);
  // These groups have no maximum size, so parse_limit hands back the available length unchanged.
  for (SigGroup g : {SigGroup::crw, SigGroup::mrw, SigGroup::x3f}) {
    EXPECT_FALSE(max_size(g)) << group_name(g);
    EXPECT_EQ(parse_limit(g, 5 * MB), 5 * MB);
  }
  // The limit is the smaller of the available length and the group's maximum: 300 MB is cut to 200
  // MB, while 1000 bytes stay 1000.
  EXPECT_EQ(parse_limit(SigGroup::jpg, 300 * MB), 200 * MB);
  EXPECT_EQ(parse_limit(SigGroup::jpg, 1000), 1000);
  EXPECT_EQ(*max_size(SigGroup::psd), 2048 * MB);
  EXPECT_EQ(OPEN_CAP, 150 * MB);
}

}  // namespace
}  // namespace pixelfund
