/*
 * Asks fontconfig to list the fonts whose character set covers one code point; a non-empty list
 * means yes. Apple builds answer yes without a lookup.
 */
#include "ui/fonts.h"

#ifndef __APPLE__
#include <fontconfig/fontconfig.h>
#endif

namespace pixelfund::ui {

bool system_font_has(char32_t c) {
#ifdef __APPLE__
  (void)c;
  return true;
#else
  if (!FcInit()) return false;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* chars = FcCharSetCreate();
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
  bool found = false;
  // Any failed step leaves `found` false, and the releases below skip what was never created.
  if (pattern && chars && fields && FcCharSetAddChar(chars, static_cast<FcChar32>(c)) &&
      FcPatternAddCharSet(pattern, FC_CHARSET, chars)) {
    // The fonts whose characters include `c`.
    FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
    found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
  }
  if (fields) FcObjectSetDestroy(fields);
  if (chars) FcCharSetDestroy(chars);
  if (pattern) FcPatternDestroy(pattern);
  return found;
#endif
}

}  // namespace pixelfund::ui
