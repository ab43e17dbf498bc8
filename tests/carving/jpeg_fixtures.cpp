/*
 * Runs convert, vips, cjpeg and jpegtran to write JPEG files into a temporary directory and
 * returns them as bytes in memory. The have_ functions tell whether the programs are found, and
 * tests ask them first, because the picture functions throw when a program fails. The error text
 * carries the program's output.
 */
#include "tests/carving/jpeg_fixtures.h"

#include <cstdio>
#include <stdexcept>

#include "media/errors.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund::testing::carvefx {

bool have_convert() { return !find_program("convert").empty(); }

// Picture i is 96 + 11 * i by 64 + 5 * i pixels, so picture 3 is 129 x 79. The seed goes first on
// the command line because it has to be set before any noise is made.
std::vector<Bytes> convert_jpegs(int count, bool progressive, unsigned seed, int quality) {
  TempDir dir;
  std::vector<std::string> argv = {"convert", "-seed", std::to_string(seed)};
  // The parentheses give each picture an image list of its own. Without them a later -blur would
  // also be applied to the pictures before it.
  for (int i = 0; i < count; ++i) {
    argv.insert(argv.end(), {"(", "-size",
                             std::to_string(96 + 11 * i) + "x" + std::to_string(64 + 5 * i),
                             "xc:gray", "+noise", "Random", "-blur", "0x1", ")"});
  }
  argv.insert(argv.end(), {"-quality", std::to_string(quality)});
  if (progressive) argv.insert(argv.end(), {"-interlace", "Plane"});
  else argv.insert(argv.end(), {"-interlace", "None"});
  // +adjoin makes convert write one file per picture, numbered from 000, which are the names read
  // back below.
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

// Starts vips once per picture; picture 1 is 157 x 113 pixels. No seed is passed, so callers can't
// count on particular bytes.
std::vector<Bytes> vips_jpegs(int count, bool progressive) {
  TempDir dir;
  std::vector<Bytes> pics;
  for (int i = 0; i < count; ++i) {
    const std::string out = dir.file("v" + std::to_string(i) + ".jpg");
    std::string log;
    // vips takes its save options in brackets behind the file name; the file itself is written,
    // and read back, without them.
    const std::vector<std::string> argv = {
        "vips", "gaussnoise", out + (progressive ? "[Q=80,interlace]" : "[Q=80]"),
        std::to_string(120 + 37 * i), std::to_string(90 + 23 * i)};
    if (run_program(argv, &log) != 0) throw std::runtime_error("vips failed: " + log);
    pics.push_back(read_file(out));
  }
  return pics;
}

bool have_cjpeg() {
  return have_convert() && !find_program("cjpeg").empty() && !find_program("jpegtran").empty();
}

Bytes cjpeg_picture(const std::vector<std::string>& options, unsigned seed, int w, int h,
                    bool jpegtran) {
  TempDir dir;
  std::string out;
  auto run = [&](const std::vector<std::string>& argv) {
    if (run_program(argv, &out) != 0) throw std::runtime_error(argv[0] + " failed: " + out);
  };
  run({"convert", "-seed", std::to_string(seed), "-size",
       std::to_string(w) + "x" + std::to_string(h), "xc:gray", "+noise", "Random", "-blur",
       "0x1", dir.file("src.ppm")});
  // A scan script for cjpeg's -scans option: one file per option value
  // that names one.
  std::vector<std::string> argv = {"cjpeg", "-quality", "90"};
  // "scans:" is six characters long and the rest of the option is the script's text. Other options
  // reach cjpeg only when jpegtran is not to run, since otherwise they are meant for jpegtran.
  for (const auto& o : options) {
    if (o.starts_with("scans:")) {
      write_file(dir.file("scans.txt"), to_bytes(o.substr(6)));
      argv.insert(argv.end(), {"-scans", dir.file("scans.txt")});
    } else if (!jpegtran) {
      argv.push_back(o);
    }
  }
  argv.insert(argv.end(), {"-outfile", dir.file("c.jpg"), dir.file("src.ppm")});
  run(argv);
  if (!jpegtran) return read_file(dir.file("c.jpg"));
  // jpegtran recodes the stored coefficients without going back to pixels, so the options change
  // only the coding of the picture cjpeg made.
  std::vector<std::string> tran = {"jpegtran"};
  tran.insert(tran.end(), options.begin(), options.end());
  tran.insert(tran.end(), {"-outfile", dir.file("t.jpg"), dir.file("c.jpg")});
  run(tran);
  return read_file(dir.file("t.jpg"));
}

}  // namespace pixelfund::testing::carvefx
