// Test helpers for the image format parsers: the carving engine's error rule,
// a reader that records what is asked of it, and pictures written by
// ImageMagick or libvips at test time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "carving/parser.h"
#include "media/reader.h"

namespace pixelfund::testing {

// Calls the parser the way the deep scan does (its error rule).
ParseResult parse_as_engine(Parser p, MediumReader& r, std::int64_t off,
                            std::int64_t avail);
// Over bytes in memory, from off with avail running to their end.
ParseResult parse_bytes(Parser p, const Bytes& medium, std::int64_t off = 0);
inline ParseResult parse_as_engine(Parser p, const Bytes& medium) {
  return parse_bytes(p, medium, 0);
}

// "none" or "(size, status, ext)", for readable comparisons.
std::string show(const ParseResult& r);

// Forwards to an inner reader and records every call.
class RecordingReader final : public MediumReader {
 public:
  struct Call {
    bool direct;  // pread / pread_view rather than read
    std::int64_t off, n;
  };
  explicit RecordingReader(MediumReader& inner) : inner_(inner) {}
  std::int64_t size() const override { return inner_.size(); }
  Bytes pread(std::int64_t off, std::int64_t n) override;
  Bytes read(std::int64_t off, std::int64_t n) override;
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;
  const std::vector<Call>& calls() const { return calls_; }
  std::int64_t bytes_asked() const;

 private:
  MediumReader& inner_;
  std::vector<Call> calls_;
};

// Runs a picture tool ("convert" or "vips") with the given arguments, where
// "{out}" stands for a temporary output file named `out_name`, and returns
// the file written. Empty (with *why set) when the tool is missing or fails.
Bytes tool_picture(const std::string& tool, std::vector<std::string> args,
                   const std::string& out_name, std::string* why);

// One picture written by a tool: "convert" or "vips" and its arguments.
struct ToolRun {
  std::string tool;
  std::vector<std::string> args;
};

// How the pictures of one format are checked: each is placed at `at` on a
// medium of random bytes (`seed`) with `after` random bytes behind it, and
// `parse` must measure exactly the file, "ok" with extension `ext`.
struct ToolPictureCheck {
  Parser parse;
  std::string out_name;  // the tool's output file; its extension picks the format
  std::string ext;
  std::int64_t at = 512;
  std::int64_t after = 1024;
  std::uint32_t seed = 1;
};

// Writes each picture of `runs` and checks it as `c` says, then calls
// `also` (if given) with the file. A picture whose tool is missing or fails
// is left out and the others are checked all the same; afterwards the test
// is marked skipped, naming every picture that could not be written.
void check_tool_pictures(const ToolPictureCheck& c, const std::vector<ToolRun>& runs,
                         const std::function<void(const Bytes& file)>& also = {});

}  // namespace pixelfund::testing
