/*
 * Turns the recorded start-up state and a few live probes into a printed report and an exit
 * status. selftest() hands one probe per library to check(), which runs it, prints one line and
 * clears a shared flag when a required probe throws. That flag picks the closing line and the
 * status. A probe reports failure only by throwing, and the probes read startup(), so the start-up
 * sequence has to come first.
 */
#include "app/selftest.h"

#include <iostream>

#include "app/startup.h"
#include "imaging/decode.h"
#include "system/mounts.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#ifndef PIXELFUND_VERSION_TEXT
#define PIXELFUND_VERSION_TEXT "Pixelfund"
#endif

namespace pixelfund::app {

const char* const VERSION_TEXT = PIXELFUND_VERSION_TEXT;
namespace {

std::string mounts_probe() {
  // The start-up result decides first; after it the table is read anew, so the count is that of
  // now, not of the start.
  if (!startup().MOUNTS_OK)
    throw LibraryMissing("die Einhängetabelle war beim Start nicht lesbar");
  auto list = system_mounts();
  if (!list) throw LibraryMissing("keine Einhängetabelle auf diesem System");
#if defined(__APPLE__)
  std::string version = "getfsstat (macOS)";
#elif defined(__GLIBC__)
  std::string version = std::string("/proc/self/mounts (glibc ") + gnu_get_libc_version() + ")";
#else
  std::string version = "/proc/self/mounts";
#endif
  return version + ", " + std::to_string(list->size()) + " Partitionen";
}

}  // namespace

SelftestProbes real_selftest_probes() {
  return {[] { return find_tk(); }, mounts_probe, image_test};
}

void check(std::ostream& out, bool& ok, const std::string& name, const std::function<std::string()>& fn,
           bool required) {
  std::string value;
  try {
    value = fn();
  } catch (...) {
    LoadError err = current_load_error();
    try {
      // Raises the same exception again to tell a StoredError apart: its recorded kind replaces
      // the one in err. With other types the inner catch-all ends the rethrow and err stays
      // unchanged.
      throw;
    } catch (const StoredError& e) {
      err.kind = e.kind();
    } catch (...) {
    }
    out << "  [" << (required ? "FEHLT" : "optional") << "] " << name << ": " << err.kind << ": "
        << err.message << "\n";
    if (required) ok = false;
    return;
  }
  out << "  [ OK ] " << name << ": " << value << "\n";
}

std::string image_test() {
  // Tested before IMAGE_OK because a decoder error also leaves IMAGE_OK false; the other order
  // would report libvips as not loaded.
  if (const auto& helper = startup().decoder_error)
    throw StoredError(helper->kind, "libvips geladen, aber der Hilfsprozess zum Dekodieren startet nicht: " +
                                        helper->message);
  if (!startup().IMAGE_OK) throw LibraryMissing("libvips wurde beim Start nicht geladen");
  Picture pic{8, 8, 3, Bytes(8 * 8 * 3, 0)};
  Bytes jpeg = encode_jpeg(pic);
  // JPEG data begins with the bytes FF D8. The size test comes first so that both indexes stay in
  // range.
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
    throw DecodeError("JPEG-Kodierung lieferte keine JPEG-Daten");
  return decoding_library_text();
}

std::string heif_test() {
  if (!startup().HEIF_OK)
    throw RuntimeError("libvips-heifload/libheif nicht geladen – HEIC-Vorschau würde fehlen");
  return "libheif geladen";
}

int selftest(std::ostream& out, const SelftestProbes& probes) {
  const StartupState& st = startup();
  bool ok = true;
  out << "Selbsttest – Bibliotheken der kompilierten Version:\n";
  check(out, ok, RUNTIME_LABEL, [] { return std::string(VERSION_TEXT); });
  check(out, ok, "Tk (Oberfläche)", probes.tk);
  check(out, ok, "The Sleuth Kit (Dateisystem-Scan)", [&st]() -> std::string {
    if (st.tsk_error) throw StoredError(st.tsk_error->kind, st.tsk_error->message);
    return st.TSK_VERSION_STR;
  });
  check(out, ok, "Einhängetabelle (Laufwerke)", probes.mounts);
  check(out, ok, "libvips (Vorschau)", probes.image);
  // With required false a failure prints "optional" and leaves ok as it was, so missing HEIF
  // support alone still gives status 0.
  check(out, ok, "libvips-heifload (HEIC/AVIF)", heif_test, false);
  out << "\n"
      << "Ergebnis: "
      << (ok ? "Alles Nötige vorhanden." : "FEHLER – es fehlen Pflicht-Bibliotheken (siehe oben).") << "\n";
  out.flush();
  return ok ? 0 : 1;
}

int selftest() { return selftest(std::cout, real_selftest_probes()); }

}  // namespace pixelfund::app
