// Previews of filesystem finds, read through The Sleuth Kit's file handles
// of a FAT image made with mtools.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsscan/fs_scan.h"
#include "imaging/preview.h"
#include "media/startup.h"
#include "tests/support/fake_device.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

using testing::find_program;
using testing::run_program;
using testing::TempDir;

#if PIXELFUND_HAVE_TSK
// A FAT card image made with mkfs.fat and mtools, with pictures made by
// ImageMagick, and the decoding of previews switched on.
class PreviewFs : public ::testing::Test {
 protected:
  void SetUp() override {
    mkfs_ = find_program("mkfs.fat");
    mcopy_ = find_program("mcopy");
    mdel_ = find_program("mdel");
    convert_ = find_program("convert");
    if (mkfs_.empty() || mcopy_.empty() || mdel_.empty() || convert_.empty()) GTEST_SKIP() << "tools missing";
    init_decoding();
    StartupState state;
    state.IMAGE_OK = true;
    on_ = std::make_unique<StartupOverride>(state);
    std::string log;
    ASSERT_EQ(run_program({mkfs_, "-C", "-n", "CARD", image, "8192"}, &log), 0) << log;
  }

  // Makes a picture `file` in the temporary folder with ImageMagick's
  // arguments `args` and copies it to the card's root as `name`.
  void add(const std::vector<std::string>& args, const std::string& file, const std::string& name) {
    std::vector<std::string> argv{convert_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.file(file));
    std::string log;
    ASSERT_EQ(run_program(argv, &log), 0) << log;
    ASSERT_EQ(run_program({mcopy_, "-i", image, dir.file(file), "::/" + name}, &log), 0) << log;
  }

  void remove(const std::string& name) {
    std::string log;
    ASSERT_EQ(run_program({mdel_, "-i", image, "::/" + name}, &log), 0) << log;
  }

  TempDir dir;
  const std::string image = dir.file("card.img");

 private:
  std::string mkfs_, mcopy_, mdel_, convert_;
  std::unique_ptr<StartupOverride> on_;
};

TEST_F(PreviewFs, ExistingAndDeletedPicturesOfAFatImage) {
  add({"-size", "640x480", "plasma:", "-seed", "1"}, "keep.png", "KEEP.PNG");
  add({"-size", "800x600", "gradient:"}, "gone.jpg", "GONE.JPG");
  remove("GONE.JPG");

  std::vector<FoundItem> finds;
  FsScanOptions opts;
  opts.include_existing = true;
  fs_scan(image, true, true, 0, [&](FoundItem it) { finds.push_back(std::move(it)); }, [] { return false; },
          opts);
  ASSERT_EQ(finds.size(), 2u);
  for (const FoundItem& it : finds) {
    PreviewResult res = make_preview(it, nullptr);
    ASSERT_TRUE(res.img) << it.path << ": " << res.info;
    if (it.ext == "png") {
      EXPECT_EQ(res.info, "640 × 480 Pixel");
      EXPECT_EQ(res.img->width, 360);
      EXPECT_EQ(res.img->height, 270);
      EXPECT_EQ(read_item_bytes(it, nullptr, PREVIEW_MAX_FILE), testing::read_file(dir.file("keep.png")));
    } else {
      EXPECT_EQ(it.ext, "jpg");
      EXPECT_EQ(res.info, "800 × 600 Pixel");
      EXPECT_EQ(read_item_bytes(it, nullptr, 100).size(), 100u);
    }
  }
}

TEST_F(PreviewFs, APictureOverAnUnreadableSectorIsShownAsFarAsItReads) {
  // A deleted JPEG with one unreadable sector in its entropy data, previewed
  // as a filesystem find and as a deep-scan find of the same card: the
  // preview reads it as the recovery saves it (zeros for the bad sector) and
  // shows the picture.
  add({"-size", "800x600", "plasma:", "-quality", "90"}, "gone.jpg", "GONE.JPG");
  remove("GONE.JPG");
  const Bytes pic = testing::read_file(dir.file("gone.jpg"));
  auto card = std::make_shared<const Bytes>(testing::read_file(image));
  const auto it = std::search(card->begin(), card->end(), pic.begin(), pic.begin() + 64);
  ASSERT_NE(it, card->end());
  const auto at = static_cast<std::int64_t>(it - card->begin());
  const std::int64_t bad = at + static_cast<std::int64_t>(pic.size()) / 2 / 512 * 512;

  auto dev = std::make_shared<testing::FakeDevice>(card);
  dev->fail_range(bad, bad + 512);
  std::vector<FoundItem> finds;
  fs_scan(dev, true, true, 0, [&](FoundItem f) { finds.push_back(std::move(f)); }, [] { return false; });
  ASSERT_EQ(finds.size(), 1u);
  const FoundItem carved = FoundItem::carved(at, static_cast<std::int64_t>(pic.size()), "jpg", FindStatus::ok);
  for (const FoundItem& f : {finds[0], carved}) {
    const char* method = f.method == FindMethod::carve ? "carve" : "fs";
    const PreviewResult res = make_preview(f, dev.get());
    EXPECT_TRUE(res.img) << method << ": " << res.info;
    EXPECT_EQ(res.info, "800 × 600 Pixel") << method;
  }
}
#else
TEST(PreviewFs, NeedsTheSleuthKit) { GTEST_SKIP() << "built without The Sleuth Kit"; }
#endif

}  // namespace
}  // namespace pixelfund
