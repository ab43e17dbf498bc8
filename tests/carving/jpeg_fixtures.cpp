#include "tests/carving/jpeg_fixtures.h"

#include <cstdio>
#include <stdexcept>

#include "media/errors.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund::testing::carvefx {

bool have_convert() { return !find_program("convert").empty(); }

std::vector<Bytes> convert_jpegs(int count, bool progressive, unsigned seed, int quality) {
  TempDir dir;
  std::vector<std::string> argv = {"convert", "-seed", std::to_string(seed)};
  for (int i = 0; i < count; ++i) {
    argv.insert(argv.end(), {"(", "-size",
                             std::to_string(96 + 11 * i) + "x" + std::to_string(64 + 5 * i),
                             "xc:gray", "+noise", "Random", "-blur", "0x1", ")"});
  }
  argv.insert(argv.end(), {"-quality", std::to_string(quality)});
  if (progressive) argv.insert(argv.end(), {"-interlace", "Plane"});
  else argv.insert(argv.end(), {"-interlace", "None"});
  argv.insert(argv.end(), {"+adjoin", dir.file("pic_%03d.jpg")});
  std::string out;
  if (run_program(argv, &out) != 0) throw std::runtime_error("convert failed: " + out);
  std::vector<Bytes> pics;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pic_%03d.jpg", i);
    pics.push_back(read_file(dir.file(name)));
  }
  return pics;
}

bool have_vips() { return !find_program("vips").empty(); }

std::vector<Bytes> vips_jpegs(int count, bool progressive) {
  TempDir dir;
  std::vector<Bytes> pics;
  for (int i = 0; i < count; ++i) {
    const std::string out = dir.file("v" + std::to_string(i) + ".jpg");
    std::string log;
    const std::vector<std::string> argv = {
        "vips", "gaussnoise", out + (progressive ? "[Q=80,interlace]" : "[Q=80]"),
        std::to_string(120 + 37 * i), std::to_string(90 + 23 * i)};
    if (run_program(argv, &log) != 0) throw std::runtime_error("vips failed: " + log);
    pics.push_back(read_file(out));
  }
  return pics;
}

}  // namespace pixelfund::testing::carvefx
