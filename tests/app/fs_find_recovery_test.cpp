// Saving filesystem finds through the workflow (on the fake window): a size
// that the file's blocks do not hold is never written.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/workflow_support.h"
#include "tests/support/programs.h"

namespace pixelfund::app::testing {
namespace {

namespace fs = std::filesystem;
using pixelfund::testing::find_program;
using pixelfund::testing::read_file;
using pixelfund::testing::run_program;
using pixelfund::testing::write_file;

// An ext2 image of 4 MiB whose picture claims `size` bytes: listed at the
// size of its blocks and marked; its copy holds the picture, never
// gigabytes of zeros, under the incomplete name.
class FsFindRecovery : public FakeWindowTest {
 protected:
  void crafted_size(const std::string& size) {
    if (find_program("mkfs.ext2").empty() || find_program("debugfs").empty() || !PIXELFUND_HAVE_TSK)
      GTEST_SKIP() << "mkfs.ext2, debugfs or The Sleuth Kit missing";
    const Bytes pic = dated_jpeg("2022:05:06 07:08:09", 41, 40000);
    const std::string src = tmp.file("src");
    fs::create_directory(src);
    write_file(src + "/bild.jpg", pic);
    const std::string image = tmp.file("ext.img");
    std::string log;
    ASSERT_EQ(run_program({"mkfs.ext2", "-q", "-b", "1024", "-d", src, image, "4M"}, &log), 0) << log;
    ASSERT_EQ(run_program({"debugfs", "-w", "-R", "sif /bild.jpg size " + size, image}, &log), 0) << log;
    const std::string dest = tmp.file("dest");
    fs::create_directory(dest);

    build();
    win->choice.mode = ScanMode::fs;
    win->min_size = 0;
    win->choice.include_existing = true;
    scan_and_wait(image);
    ASSERT_EQ(session->items().size(), 1u);
    const FoundItem& item = *session->items()[0];
    EXPECT_EQ(item.status, FindStatus::partial);
    EXPECT_EQ(item.size, 40960);  // 40 blocks of 1 KiB
    EXPECT_EQ(item.taken, std::optional<std::string>("2022-05-06_07-08-09"));

    dialog_calls.clear();
    file_answers.push_back(dest);
    flow->recover_all();
    ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
    ASSERT_EQ(files_under(dest), (std::vector<std::string>{"JPG/bild_unvollstaendig.jpg"}));
    const Bytes saved = read_file(dest + "/JPG/bild_unvollstaendig.jpg");
    ASSERT_EQ(saved.size(), 40960u);
    EXPECT_TRUE(std::equal(pic.begin(), pic.end(), saved.begin()));
  }
};

TEST_F(FsFindRecovery, A64GiBSizeOnA4MiBImageDoesNotFillTheDestination) { crafted_size("68719476736"); }
TEST_F(FsFindRecovery, A16TiBSizeOnA4MiBImageDoesNotFillTheDestination) { crafted_size("17592186044416"); }

}  // namespace
}  // namespace pixelfund::app::testing
