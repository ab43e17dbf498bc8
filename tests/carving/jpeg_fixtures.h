// Real JPEG files for the engine and JPEG tests, written by ImageMagick at
// test time (distinct noise pictures of growing size), and helpers around
// the JPEG byte builders of the test-media library.
#pragma once

#include <string>
#include <vector>

#include "carving/parser.h"
#include "media/reader.h"
#include "tools/jpeg_fixture.h"

namespace pixelfund::testing::carvefx {

// True when ImageMagick's convert can be run.
bool have_convert();

// `count` JPEG files from one convert run: noise pictures whose sizes grow
// with their index, baseline or progressive (-interlace Plane). Throws when
// convert fails.
std::vector<Bytes> convert_jpegs(int count, bool progressive, unsigned seed = 1,
                                 int quality = 85);

// True when libvips' command `vips` can be run.
bool have_vips();

// `count` JPEG files written by vips (Gaussian noise of growing size),
// baseline or progressive. Throws when vips fails.
std::vector<Bytes> vips_jpegs(int count, bool progressive);

// True when libjpeg's cjpeg and jpegtran (and ImageMagick's convert, which
// makes their source picture) can be run.
bool have_cjpeg();

// One picture (noise of w x h pixels, the same for the same seed) written by
// cjpeg with the given options, e.g. {"-progressive"} or {"-restart", "1"};
// with `jpegtran` set, cjpeg's baseline file rewritten by jpegtran with
// those options. Throws when a tool fails.
Bytes cjpeg_picture(const std::vector<std::string>& options, unsigned seed = 1, int w = 640,
                    int h = 480, bool jpegtran = false);

}  // namespace pixelfund::testing::carvefx
