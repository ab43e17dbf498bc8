// make_medium: writes a test medium with files placed at chosen offsets.
//
//   make_medium OUT SIZE [--random SEED] [--sector N]
//               [--place OFFSET FILE [--cut BYTES]] ...
//
// SIZE, OFFSET and BYTES are byte counts with an optional suffix: K, M, G
// (powers of 1024) or s (sectors of --sector bytes, default 512). Filler is
// zeros (a sparse file) unless --random is given. Placements are written in
// the order given, so a later one overwrites an earlier one where they
// overlap; --cut writes only the first BYTES of the file before it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tools/medium_tool.h"

using namespace pixelfund;
using namespace pixelfund::tools;

namespace {

std::int64_t parse_count(const std::string& s, std::int64_t sector) {
  if (s.empty()) throw std::runtime_error("empty number");
  std::size_t used = 0;
  const long long v = std::stoll(s, &used, 10);
  if (v < 0) throw std::runtime_error("negative number: " + s);
  const std::string suffix = s.substr(used);
  std::int64_t mul = 1;
  if (suffix.empty()) mul = 1;
  else if (suffix == "K" || suffix == "k") mul = 1024;
  else if (suffix == "M" || suffix == "m") mul = 1024 * 1024;
  else if (suffix == "G" || suffix == "g") mul = std::int64_t{1} << 30;
  else if (suffix == "s") mul = sector;
  else throw std::runtime_error("unknown suffix in " + s);
  if (v > INT64_MAX / mul) throw std::runtime_error("number too large: " + s);
  return static_cast<std::int64_t>(v) * mul;
}

Bytes read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int usage() {
  std::fprintf(stderr,
               "usage: make_medium OUT SIZE [--random SEED] [--sector N] "
               "[--place OFFSET FILE [--cut BYTES]] ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  try {
    const std::string out = argv[1];
    const std::string size_text = argv[2];
    MediumSpec spec;
    std::int64_t sector = 512;
    // The sector unit must be known before offsets are read.
    for (int i = 3; i + 1 < argc; ++i)
      if (std::string(argv[i]) == "--sector") sector = parse_count(argv[i + 1], 1);
    if (sector <= 0) throw std::runtime_error("sector must be positive");
    spec.size = parse_count(size_text, sector);
    for (int i = 3; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--random" && i + 1 < argc) {
        spec.filler = Filler::random;
        spec.seed = std::stoull(argv[++i]);
      } else if (a == "--sector" && i + 1 < argc) {
        ++i;
      } else if (a == "--place" && i + 2 < argc) {
        Placement p;
        p.offset = parse_count(argv[i + 1], sector);
        p.label = argv[i + 2];
        p.data = read_whole(p.label);
        spec.files.push_back(std::move(p));
        i += 2;
      } else if (a == "--cut" && i + 1 < argc && !spec.files.empty()) {
        spec.files.back().keep = parse_count(argv[++i], sector);
      } else {
        return usage();
      }
    }
    write_medium(out, spec);
    for (const auto& p : spec.files)
      std::printf("%lld\t%lld\t%s\n", static_cast<long long>(p.offset),
                  static_cast<long long>(p.written()), p.label.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_medium: %s\n", e.what());
    return 1;
  }
  return 0;
}
