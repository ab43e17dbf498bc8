// Step 1: the drive list and image files in the source chooser, the map
// from labels to paths and the scan button.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/medium_file.h"
#include "tests/ui/window_support.h"
#include "ui/platform_texts.h"

namespace pixelfund::ui::testing {
namespace {

// The tip of this platform (its wording: platform_texts_test.cpp).
const std::string kTip = drive_list_hint();

class SourceChoiceTest : public WindowTest {
 protected:
  // Image files the dialog hands back exist: each is made empty in a
  // folder of the test.
  pixelfund::testing::TempDir files;
  std::string image(const std::string& name) {
    std::string path = files.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path).put('\0');
    return path;
  }
  std::vector<std::string> entries() { return app->source_shown().entries; }
  std::string current() { return app->source_shown().text; }
  std::map<std::string, std::string> paths() { return app->source_shown().paths; }
  std::map<std::string, std::string> map(
      std::initializer_list<std::pair<const std::string, std::string>> l) {
    return std::map<std::string, std::string>(l);
  }
};

TEST_F(SourceChoiceTest, DriveListingReplacesEverythingBeforeIt) {
  devices = {{"/dev/sdb  [14.9 GB · USB]", "/dev/sdb"},
             {"/dev/sdb1  [14.9 GB · FAT32]", "/dev/sdb1"}};
  build();
  const std::string start = app->status_text();
  // Two image files first, before any drive listing.
  file_answers = {image("a.img"), image("b.dd")};
  invoke(".src.image");
  EXPECT_EQ(entries(), std::vector<std::string>{files.file("a.img") + "  [Image-Datei]"});
  invoke(".src.image");
  EXPECT_EQ(paths().size(), 2u);
  EXPECT_EQ(app->status_text(), start);

  detect();
  EXPECT_EQ(entries(), (std::vector<std::string>{devices[0].label, devices[1].label}));
  EXPECT_EQ(current(), devices[0].label);
  EXPECT_EQ(paths(), map({{devices[0].label, "/dev/sdb"}, {devices[1].label, "/dev/sdb1"}}));
  EXPECT_TRUE(app->buttons().scan);
  EXPECT_EQ(app->status_text(), kTip);
}

TEST_F(SourceChoiceTest, ListingWithoutDrivesShowsThePlaceholder) {
  devices = {{"/dev/sdb  [1 GB]", "/dev/sdb"}};
  build();
  detect();
  ASSERT_TRUE(app->buttons().scan);
  app->set_status("vorher");
  devices.clear();
  detect();
  EXPECT_EQ(entries(), std::vector<std::string>{"Keine Laufwerke gefunden"});
  EXPECT_EQ(current(), "Keine Laufwerke gefunden");
  EXPECT_TRUE(paths().empty());
  EXPECT_FALSE(app->buttons().scan);
  EXPECT_EQ(app->status_text(), "vorher");

  // An image file after that: placeholder, then the image, selected.
  const std::string karte = image("karte.img");
  file_answers = {karte, karte};
  invoke(".src.image");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"Keine Laufwerke gefunden", karte + "  [Image-Datei]"}));
  EXPECT_EQ(current(), karte + "  [Image-Datei]");
  EXPECT_TRUE(app->buttons().scan);
  // The same file again: two entries, one key.
  invoke(".src.image");
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_EQ(paths(), map({{karte + "  [Image-Datei]", karte}}));
  // The placeholder has no key: it names no source.
  app->choose_source("Keine Laufwerke gefunden");
  EXPECT_EQ(current(), "Keine Laufwerke gefunden");
  EXPECT_EQ(paths().count(current()), 0u);
  EXPECT_EQ(app->chosen_source(), std::nullopt);
}

// choose_source() picks an entry as the drop-down list does, by its label
// or by the path it names; a path no entry names is added as an image file
// chosen in the dialog is, and refused as there.
TEST_F(SourceChoiceTest, ChoosingASourceByItsLabelOrItsPath) {
  devices = {{"/dev/sdb  [14.9 GB · USB]", "/dev/sdb"},
             {"/dev/sdb1  [14.9 GB · FAT32]", "/dev/sdb1"}};
  build();
  detect();
  ASSERT_EQ(current(), devices[0].label);
  app->choose_source(devices[1].label);
  EXPECT_EQ(current(), devices[1].label);
  EXPECT_EQ(app->chosen_source(), "/dev/sdb1");
  app->choose_source("/dev/sdb");
  EXPECT_EQ(current(), devices[0].label);
  EXPECT_EQ(app->chosen_source(), "/dev/sdb");
  EXPECT_EQ(entries().size(), 2u);

  // A file: added after the drives, picked, the scan button on.
  const std::string karte = image("karte.img");
  app->choose_source(karte);
  const std::string label = karte + "  [Image-Datei]";
  EXPECT_EQ(entries(), (std::vector<std::string>{devices[0].label, devices[1].label, label}));
  EXPECT_EQ(current(), label);
  EXPECT_EQ(app->chosen_source(), karte);
  EXPECT_EQ(paths(), map({{devices[0].label, "/dev/sdb"},
                          {devices[1].label, "/dev/sdb1"},
                          {label, karte}}));
  // Again by its path: picked, not added again.
  app->choose_source("/dev/sdb1");
  app->choose_source(karte);
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_EQ(current(), label);
  EXPECT_TRUE(dialog_calls.empty());

  // A path that names no file: the image dialog's warning, the choice stays.
  app->choose_source(files.file("fehlt.img"));
  ASSERT_EQ(dialog_calls.size(), 1u);
  EXPECT_EQ(dialog_calls[0].kind, "warning");
  EXPECT_EQ(dialog_calls[0].title, "Image-Datei");
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_EQ(current(), label);
}

TEST_F(SourceChoiceTest, ImageDialogStartsAtHomeAndCancelChangesNothing) {
  home = "/home/anna";
  build();
  file_answers = {std::nullopt, std::string()};
  invoke(".src.image");
  invoke(".src.image");
  ASSERT_EQ(dialog_calls.size(), 2u);
  EXPECT_EQ(dialog_calls[0].kind, "open");
  EXPECT_EQ(dialog_calls[0].title, "Disk-Image wählen (.img, .dd, .raw, .bin …)");
  EXPECT_EQ(dialog_calls[0].text, "/home/anna");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(current(), "");
  EXPECT_TRUE(paths().empty());
  EXPECT_FALSE(app->buttons().scan);
}

// A real file whose name holds bytes that are no UTF-8. Tcl reads such a
// name as text in the system's encoding (here UTF-8, as on the desktop), and
// the stray bytes become other characters; the path the dialog hands back
// is that text converted back, and it names no file.
TEST_F(SourceChoiceTest, AFileNameThatDoesNotSurviveTheDialogIsRefused) {
  build();
  struct Encoding {
    tk::Interp& in;
    std::string old = in.call({"encoding", "system"}).str();
    ~Encoding() { in.call({"encoding", "system", old}); }
  } encoding{*in};
  call({"encoding", "system", "utf-8"});
  const std::string raw = image("bild\xff\xfe.img");
  const std::string handed_back = tk::utf_to_native(tk::native_to_utf(raw));
  ASSERT_NE(handed_back, raw);
  ASSERT_FALSE(std::filesystem::exists(handed_back));
  // A name that is UTF-8 comes back as it is and is taken.
  const std::string umlaut = image("Größe.img");
  ASSERT_EQ(tk::utf_to_native(tk::native_to_utf(umlaut)), umlaut);
  const DialogCall warning{"warning", "Image-Datei",
                           "Dieser Dateiname kann nicht verwendet werden (er enthält Zeichen, die "
                           "das Programm nicht lesen kann). Bitte die Datei umbenennen und erneut "
                           "wählen."};
  // The dialog, then the warning, and nothing else.
  auto expect_warning = [&] {
    ASSERT_EQ(dialog_calls.size(), 2u);
    EXPECT_EQ(dialog_calls[0].kind, "open");
    EXPECT_EQ(dialog_calls[1].kind, warning.kind);
    EXPECT_EQ(dialog_calls[1].title, warning.title);
    EXPECT_EQ(dialog_calls[1].text, warning.text);
  };

  // In an empty chooser: the warning, and nothing else changes.
  file_answers = {handed_back};
  invoke(".src.image");
  expect_warning();
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(current(), "");
  EXPECT_TRUE(paths().empty());
  EXPECT_FALSE(app->buttons().scan);

  // After a source was chosen: that source stays the chooser's choice.
  file_answers = {umlaut, handed_back};
  invoke(".src.image");
  const std::string label = umlaut + "  [Image-Datei]";
  ASSERT_EQ(current(), label);
  dialog_calls.clear();
  invoke(".src.image");
  expect_warning();
  EXPECT_EQ(entries(), std::vector<std::string>{label});
  EXPECT_EQ(current(), label);
  EXPECT_EQ(paths(), map({{label, umlaut}}));
  EXPECT_TRUE(app->buttons().scan);
}

TEST_F(SourceChoiceTest, WhileBusyTheScanButtonStaysDisabled) {
  devices = {{"/dev/sdc  [2 GB]", "/dev/sdc"}};
  build();
  set_busy(true);
  detect();
  EXPECT_EQ(current(), devices[0].label);
  EXPECT_EQ(app->status_text(), kTip);
  EXPECT_FALSE(app->buttons().scan);
  file_answers = {image("x.img")};
  invoke(".src.image");
  EXPECT_EQ(current(), files.file("x.img") + "  [Image-Datei]");
  EXPECT_FALSE(app->buttons().scan);
  set_busy(false);
  EXPECT_TRUE(app->buttons().scan);
}

TEST_F(SourceChoiceTest, AFailingListingChangesNothing) {
  build();
  file_answers = {image("x.img")};
  invoke(".src.image");
  const auto before_map = paths();
  const auto before_entries = entries();
  const std::string before_status = app->status_text();
  devices_fail = true;
  detect();
  EXPECT_EQ(paths(), before_map);
  EXPECT_EQ(entries(), before_entries);
  EXPECT_EQ(current(), files.file("x.img") + "  [Image-Datei]");
  EXPECT_EQ(app->status_text(), before_status);
  EXPECT_TRUE(app->buttons().scan);
  ASSERT_FALSE(dialog_calls.empty());
  EXPECT_EQ(dialog_calls.back().kind, "error");
}

TEST_F(SourceChoiceTest, LabelsAndPathsWithTclMetacharactersStayVerbatim) {
  const std::string label = "/dev/sdb  [8 GB · \"SD\" {Karte} $HOME \\ [exec rm -rf ~]]";
  devices = {{label, "/dev/sdb"}};
  build();
  in->eval_fixed("set ::pf_canary 0");
  detect();
  EXPECT_EQ(entries(), std::vector<std::string>{label});
  EXPECT_EQ(current(), label);
  EXPECT_EQ(paths().at(current()), "/dev/sdb");

  const std::string path = image("[exec rm -rf ~]/$x {y} \"z\" \\w;[set ::pf_canary 1].jpg");
  file_answers = {path};
  invoke(".src.image");
  EXPECT_EQ(current(), path + "  [Image-Datei]");
  EXPECT_EQ(entries().back(), path + "  [Image-Datei]");
  EXPECT_EQ(paths().at(current()), path);
  in->update();
  EXPECT_EQ(in->get_var("::pf_canary")->str(), "0");
}

}  // namespace
}  // namespace pixelfund::ui::testing
