/*
 * Runs a parser under the engine's error handling and turns its result into one line of text that
 * tests compare with the expected text. A forwarding reader logs what a parser asks for, so tests
 * can check its reads as well as its answer. Pictures written by external programs are set among
 * random bytes and must be measured at their exact length; a program that is missing or fails
 * leads to a skip, not a failure.
 */
#include "tests/carving/fmt_fixtures.h"

#include <gtest/gtest.h>

#include "carving/carve.h"
#include "media/errors.h"
#include "tests/support/find_status_name.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund::testing {

ParseResult parse_as_engine(Parser p, MediumReader& r, std::int64_t off,
                            std::int64_t avail) {
  return parse_candidate(p, r, off, avail);
}

std::string show(const ParseResult& r) {
  if (!r) return "none";
  return "(" + std::to_string(r->size) + ", " + testing::status_name(r->status) + ", " + r->ext + ")";
}

ParseResult parse_bytes(Parser p, const Bytes& medium, std::int64_t off) {
  BytesReader r = BytesReader::borrow(medium);
  return parse_as_engine(p, r, off, static_cast<std::int64_t>(medium.size()) - off);
}

Bytes RecordingReader::pread(std::int64_t off, std::int64_t n) {
  // Logged before forwarding, so a request on which the inner reader throws is still on record.
  calls_.push_back({true, off, n});
  return inner_.pread(off, n);
}

Bytes RecordingReader::read(std::int64_t off, std::int64_t n) {
  calls_.push_back({false, off, n});
  return inner_.read(off, n);
}

ByteView RecordingReader::pread_view(std::int64_t off, std::int64_t n,
                                     ReadBuffer& buf) {
  calls_.push_back({true, off, n});
  return inner_.pread_view(off, n, buf);
}

std::int64_t RecordingReader::bytes_asked() const {
  std::int64_t s = 0;
  // Sums the lengths requested, not the bytes returned; requests of 13, -1 and 10 give 23.
  for (const auto& c : calls_) s += c.n > 0 ? c.n : 0;
  return s;
}

Bytes tool_picture(const std::string& tool, std::vector<std::string> args,
                   const std::string& out_name, std::string* why) {
  const std::string exe = find_program(tool);
  if (exe.empty()) {
    if (why) *why = tool + " is not installed";
    return {};
  }
  TempDir dir;
  const std::string out = dir.file(out_name);
  std::vector<std::string> argv{exe};
  for (auto& a : args) {
    // The placeholder may sit inside a longer argument, but only its first occurrence there is
    // replaced.
    const auto at = a.find("{out}");
    if (at != std::string::npos) a.replace(at, 5, out);
    argv.push_back(a);
  }
  std::string output;
  const int rc = run_program(argv, &output);
  if (rc != 0) {
    if (why) *why = tool + " failed (" + std::to_string(rc) + "): " + output;
    return {};
  }
  try {
    return read_file(out);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return {};
  }
}

void check_tool_pictures(const ToolPictureCheck& c, const std::vector<ToolRun>& runs,
                         const std::function<void(const Bytes& file)>& also) {
  std::string missing;
  for (const ToolRun& run : runs) {
    std::string command = run.tool;
    for (const auto& a : run.args) command += " " + a;
    std::string why;
    const Bytes file = tool_picture(run.tool, run.args, c.out_name, &why);
    if (file.empty()) {
      missing += "\n  " + command + ": " + why;
      continue;
    }
    SCOPED_TRACE(command);
    // A 2000-byte picture with 512 bytes before and 1024 after gives a 3536-byte medium. The
    // parser is offered 3024 bytes and has to find the picture's end itself.
    MediumBuilder m(c.at + static_cast<std::int64_t>(file.size()) + c.after, 0);
    m.random_fill(c.seed);
    m.place(c.at, file);
    BytesReader r(m.bytes());
    EXPECT_EQ(show(parse_as_engine(c.parse, r, c.at, r.size() - c.at)),
              "(" + std::to_string(file.size()) + ", ok, " + c.ext + ")");
    if (also) also(file);
  }
  // GTEST_SKIP returns from this function, so it stays after the loop.
  if (!missing.empty()) GTEST_SKIP() << "pictures not written:" << missing;
}

}  // namespace pixelfund::testing
