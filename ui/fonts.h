// Whether the system's fonts can draw a character: Tk on X11 draws with the
// fonts fontconfig knows, and a character none of them has becomes an empty
// box. Aqua's text system draws every character it gets.
#pragma once

namespace pixelfund::ui {

// True when some font of the system holds a glyph for `c`.
bool system_font_has(char32_t c);

}  // namespace pixelfund::ui
