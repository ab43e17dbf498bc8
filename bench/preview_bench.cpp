// Preview decoding: the cost of the decoding helper against decoding in the
// process (a 12-megapixel JPEG, same file, one run, with a bare read of the
// file and a bare scaled decode of the same bytes by libjpeg as the
// baselines; the medians of three repetitions of a second each, and the
// medians of 25 rounds that run the three in turn), and the peak memory and time of a preview of the shapes that
// matter, in the process and through the helper.
//
// Peak memory is the rise of the peak resident set (VmHWM, reset before
// each case through /proc/PID/clear_refs) over the resident set before the
// case, with the heap given back first; through the helper it is the rise
// of a fresh helper over its idle size (the program's side only holds the
// find's bytes and the small picture). In the process the find's bytes are
// not counted (they are there before), through the helper they are.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <vips/vips8>

#include "bench/bench_util.h"
#include "imaging/decode_cost.h"
#include "imaging/decode_helper.h"
#include "imaging/limits.h"
#include "tools/picture_fixture.h"

namespace pixelfund {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t status_kib(const std::string& proc, const char* key) {
  std::ifstream in(proc + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return 0;
}

void reset_peak(const std::string& proc) {
  std::ofstream c(proc + "/clear_refs");
  c << "5";
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A photo-like picture of w × h (smooth gradients with grain), encoded by
// libvips with `options` (".jpg[Q=90]", ".jpg[Q=90,interlace]", ...), made
// once and kept in the benchmark folder.
Bytes photo(const std::string& name, int w, int h, const std::string& options) {
  std::string path = bench::bench_dir() + "/pixelfund-preview-" + std::to_string(w) + "x" + std::to_string(h) + "-" +
                     std::to_string(std::hash<std::string>{}(options)) + "-" + name;
  Bytes have = read_file(path);
  if (!have.empty()) return have;
  vips::VImage xyz = vips::VImage::xyz(w, h);
  vips::VImage x = xyz.extract_band(0), y = xyz.extract_band(1);
  vips::VImage grain = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 12.0));
  vips::VImage r = (x * (255.0 / w) + grain), g = (y * (255.0 / h) + grain), b = ((x + y) * (128.0 / (w + h)) + grain + 60);
  vips::VImage rgb = vips::VImage::bandjoin({r, g, b}).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  std::size_t size = 0;
  rgb.write_to_buffer(options.c_str(), &buf, &size);
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  write_file(path, out);
  return out;
}

// What the preview cannot do without: libjpeg decoding `data` from memory
// at 1/denom of its size to RGB, 16 rows at a time, the rows thrown away.
// Returns the sum of each batch's first byte (so nothing is left out).
std::uint64_t bare_scaled_decode(const Bytes& data, int denom) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&c, TRUE);
  c.scale_num = 1;
  c.scale_denom = static_cast<unsigned>(denom);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  const std::size_t row = static_cast<std::size_t>(c.output_width) * 3;
  Bytes rows(row * 16);
  JSAMPROW ptrs[16];
  for (int i = 0; i < 16; ++i) ptrs[i] = rows.data() + row * static_cast<std::size_t>(i);
  std::uint64_t sum = 0;
  while (c.output_scanline < c.output_height) sum += jpeg_read_scanlines(&c, ptrs, 16) + rows[0];
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return sum;
}

struct Outcome {
  std::string result;
  double ms = 0;
  double peak_mib = 0;
};

Outcome measure(const std::string& proc, const std::function<PreviewPicture()>& run) {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  reset_peak(proc);
  const std::int64_t before = status_kib(proc, "VmRSS:");
  Outcome o;
  auto t0 = Clock::now();
  try {
    PreviewPicture p = run();
    o.result = std::to_string(p.picture.width) + "x" + std::to_string(p.picture.height);
  } catch (const PictureTooLarge&) {
    o.result = "zu groß";
  } catch (const DecoderFailure& e) {
    o.result = e.kind();
  } catch (const std::exception& e) {
    o.result = e.what();
  }
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  o.peak_mib = static_cast<double>(status_kib(proc, "VmHWM:") - before) / 1024.0;
  return o;
}

}  // namespace
}  // namespace pixelfund

int main(int argc, char** argv) {
  using namespace pixelfund;
  init_decoding();
  HelperLaunch launch;
  launch.executable = PIXELFUND_PROGRAM;
  auto helper = std::make_shared<DecodeHelper>(launch);
  helper->start();

  // ---- the helper's cost for a 12-megapixel JPEG ----
  const Bytes jpeg12 = photo("12mp.jpg", 4000, 3000, ".jpg[Q=90]");
  const std::string path12 = bench::bench_dir() + "/pixelfund-preview-read-12mp.jpg";
  write_file(path12, jpeg12);
  std::printf("12-megapixel JPEG: %zu bytes\n", jpeg12.size());
  benchmark::RegisterBenchmark("read_file", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(read_file(path12));
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(jpeg12.size()));
  })->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
  // The bare decode at the reduction the preview decodes this picture at.
  const PictureInfo head12 = probe_picture(jpeg12);
  const int denom12 = _jpeg_reduction(head12.width, head12.height, {PREVIEW_PX, PREVIEW_PX});
  std::printf("bare scaled decode at 1/%d\n", denom12);
  // A box as wide as the square and lower, as the window has at its opening
  // size: decoded at the same reduction here.
  const PreviewBox wide_box{PREVIEW_PX, 220};
  std::printf("reduction for the %d x %d box: 1/%d\n", wide_box.width, wide_box.height,
              _jpeg_reduction(head12.width, head12.height, wide_box));
  benchmark::RegisterBenchmark("bare_scaled_libjpeg", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(bare_scaled_decode(jpeg12, denom12));
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(jpeg12.size()));
  })->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("preview_in_process", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(decode_preview_here(jpeg12, {PREVIEW_PX, PREVIEW_PX}));
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(jpeg12.size()));
  })->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("preview_through_helper", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(helper->decode(jpeg12, {PREVIEW_PX, PREVIEW_PX}));
    s.SetBytesProcessed(s.iterations() * static_cast<std::int64_t>(jpeg12.size()));
  })->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  struct Times : benchmark::ConsoleReporter {
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs)
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
          ms[r.run_name.function_name] = r.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
    }
  } rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double read = rep.ms["read_file"], bare = rep.ms["bare_scaled_libjpeg"],
               here = rep.ms["preview_in_process"], there = rep.ms["preview_through_helper"];
  std::printf("RATIO preview_in_process / read_file = %.1f, preview_through_helper / read_file = %.1f\n",
              here / read, there / read);
  std::printf("RATIO preview_in_process / bare_scaled_libjpeg = %.2f, preview_through_helper / bare_scaled_libjpeg = %.2f\n",
              here / bare, there / bare);
  std::printf("HELPER COST 12-megapixel JPEG: %.2f ms in process, %.2f ms through the helper: %+.2f ms\n", here,
              there, there - here);

  // The same three in turn, round after round, so that a change of the
  // machine's load meets all of them alike: the medians.
  {
    std::vector<double> bare_ms, here_ms, there_ms, wide_ms;
    auto timed = [](const std::function<void()>& f) {
      auto t0 = Clock::now();
      f();
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (int round = 0; round < 25; ++round) {
      bare_ms.push_back(timed([&] { benchmark::DoNotOptimize(bare_scaled_decode(jpeg12, denom12)); }));
      here_ms.push_back(timed([&] { benchmark::DoNotOptimize(decode_preview_here(jpeg12, {PREVIEW_PX, PREVIEW_PX})); }));
      there_ms.push_back(timed([&] { benchmark::DoNotOptimize(helper->decode(jpeg12, {PREVIEW_PX, PREVIEW_PX})); }));
      wide_ms.push_back(timed([&] { benchmark::DoNotOptimize(helper->decode(jpeg12, wide_box)); }));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double b = median(bare_ms), h = median(here_ms), t = median(there_ms), wb = median(wide_ms);
    std::printf("IN TURN (25 rounds, medians): bare %.2f ms, in process %.2f ms, through the helper %.2f ms, "
                "through the helper in %d x %d %.2f ms\n",
                b, h, t, wide_box.width, wide_box.height, wb);
    std::printf("RATIO IN TURN preview_in_process / bare_scaled_libjpeg = %.2f, preview_through_helper / "
                "bare_scaled_libjpeg = %.2f, preview_through_helper_%dx%d / bare_scaled_libjpeg = %.2f\n",
                h / b, t / b, wide_box.width, wide_box.height, wb / b);
  }

  // ---- peak memory and time of the shapes that matter ----
  struct Shape {
    const char* name;
    std::function<Bytes()> make;
  };
  const std::vector<Shape> shapes = {
      {"PNG 25200 x 33300, one colour", [] { return tools::solid_png(25200, 33300, 200, 40, 40); }},
      {"progressive JPEG 22500 x 33300", [] { return tools::flat_jpeg(22500, 33300, 2, 2, true); }},
      {"baseline JPEG 22500 x 33300", [] { return tools::flat_jpeg(22500, 33300, 2, 2, false); }},
      {"JPEG 12 MP", [&] { return jpeg12; }},
      {"JPEG 50 MP baseline 4:2:0", [] { return photo("50mp.jpg", 8660, 5773, ".jpg[Q=92,subsample-mode=on]"); }},
      {"JPEG 50 MP progressive 4:2:0", [] {
         return photo("50mp-p420.jpg", 8660, 5773, ".jpg[Q=92,interlace,subsample-mode=on]");
       }},
      {"JPEG 50 MP progressive 4:2:0 Q98", [] {
         return photo("50mp-p420-98.jpg", 8660, 5773, ".jpg[Q=98,interlace,subsample-mode=on]");
       }},
      {"JPEG 50 MP progressive 4:2:2", [] { return tools::flat_jpeg(8660, 5773, 2, 1, true); }},
      {"JPEG 50 MP progressive 4:4:4", [] { return photo("50mp-p444.jpg", 8660, 5773, ".jpg[Q=95,interlace,subsample-mode=off]"); }},
      {"PNG 12 MP", [] { return photo("12mp.png", 4000, 3000, ".png"); }},
      {"PNG 12 MP interlaced", [] { return photo("12mp-i.png", 4000, 3000, ".png[interlace]"); }},
      {"WebP 12 MP", [] { return photo("12mp.webp", 4000, 3000, ".webp[Q=85]"); }},
      {"WebP 12 MP lossless", [] { return photo("12mp-l.webp", 4000, 3000, ".webp[lossless]"); }},
      {"TIFF 12 MP LZW", [] { return photo("12mp.tif", 4000, 3000, ".tif[compression=lzw]"); }},
      {"GIF 12 MP", [] { return photo("12mp.gif", 4000, 3000, ".gif"); }},
  };
  const std::string self = "/proc/self";
  std::printf("\n%-34s %10s %9s %9s | %10s %9s %9s\n", "picture", "in process", "ms", "peak MiB", "helper", "ms",
              "peak MiB");
  for (const Shape& s : shapes) {
    Bytes data = s.make();
    Outcome here_o = measure(self, [&] { return decode_preview_here(data, {PREVIEW_PX, PREVIEW_PX}); });
    helper->stop();
    helper->start();
    const std::string proc = "/proc/" + std::to_string(*helper->pid());
    Outcome there_o = measure(proc, [&] { return helper->decode(data, {PREVIEW_PX, PREVIEW_PX}); });
    std::printf("%-34s %10s %9.0f %9.1f | %10s %9.0f %9.1f   (%zu bytes)\n", s.name, here_o.result.c_str(),
                here_o.ms, here_o.peak_mib, there_o.result.c_str(), there_o.ms, there_o.peak_mib, data.size());
  }
  benchmark::Shutdown();
  return 0;
}
