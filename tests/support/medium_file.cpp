/*
 * Makes temporary folders and medium images for tests, and wraps a reader so that chosen ranges
 * raise EIO. Builder steps change one buffer in call order and return the builder for chaining;
 * random_fill overwrites the whole image, so it belongs before place. The wrapper's read methods
 * run check() first, which does the counting and the throwing.
 */
#include "tests/support/medium_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pixelfund::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pixelfund-test-XXXXXX";
  // mkdtemp replaces the X characters in the string itself, so the path is taken from it
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload reports a failed removal in ec; an exception leaving a destructor would
// end the program.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

MediumBuilder::MediumBuilder(std::int64_t size, std::uint8_t fill)
    : data_(static_cast<std::size_t>(size), fill) {}

MediumBuilder& MediumBuilder::random_fill(std::uint32_t seed) {
  std::mt19937 gen(seed);
  for (auto& b : data_) b = static_cast<std::uint8_t>(gen());
  return *this;
}

MediumBuilder& MediumBuilder::place(std::int64_t off, const Bytes& data) {
  // The sign is tested first because a negative offset would turn into a huge unsigned one. Data
  // may end exactly at the end: in 4096 bytes, 96 fit at 4000 and 97 throw.
  if (off < 0 || static_cast<std::size_t>(off) + data.size() > data_.size())
    throw std::out_of_range("placed bytes leave the medium");
  std::copy(data.begin(), data.end(), data_.begin() + off);
  return *this;
}

MediumBuilder& MediumBuilder::place(std::int64_t off, const std::string& data) {
  return place(off, to_bytes(data));
}

void MediumBuilder::write(const std::string& path) const { write_file(path, data_); }

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Empty reads count as calls but cannot fail. The first range touched throws, so a read across two
// bad ranges is one failure.
void FaultyReader::check(std::int64_t off, std::int64_t n) {
  ++calls_;
  if (n > 0) requested_ += n;
  if (n <= 0) return;
  for (auto [s, e] : bad_)
    if (off < e && off + n > s) {
      ++failures_;
      throw OsError(EIO, "simulated read error");
    }
}

Bytes FaultyReader::pread(std::int64_t off, std::int64_t n) {
  check(off, n);
  return inner_.pread(off, n);
}

Bytes FaultyReader::read(std::int64_t off, std::int64_t n) {
  check(off, n);
  return inner_.read(off, n);
}

ByteView FaultyReader::pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  try {
    check(off, n);
  } catch (const OsError&) {
    // The copy changes only the contents of buf; the caller still gets the original error and no
    // view.
    if (leave_bytes_) {
      const Bytes b = inner_.pread(off, n);
      if (!b.empty()) std::copy(b.begin(), b.end(), buf.reserve(b.size()));
    }
    throw;
  }
  return inner_.pread_view(off, n, buf);
}

}  // namespace pixelfund::testing
