// The busy state of the four action buttons and the result list's context
// menu, driven by real mouse events on the list.
#include <string>
#include <vector>

#include "tests/ui/window_support.h"

namespace pixelfund::ui::testing {
namespace {

using tk::Obj;

TEST_F(WindowTest, BusyStateSetsTheFourActionButtons) {
  build();
  struct Case {
    bool busy;
    bool finds;
    bool scan, stop, recover;
  };
  for (const Case& c : std::vector<Case>{{true, true, false, true, false},
                                         {false, true, true, false, true},
                                         {false, false, true, false, false},
                                         {true, false, false, true, false}}) {
    session->begin_scan("/dev/sdz");
    if (c.finds) session->add_item(std::make_shared<FoundItem>());
    set_busy(c.busy);
    SCOPED_TRACE(std::string("busy=") + (c.busy ? "1" : "0") + " finds=" + (c.finds ? "1" : "0"));
    EXPECT_EQ(app->buttons().scan, c.scan);
    EXPECT_EQ(app->buttons().stop, c.stop);
    EXPECT_EQ(app->buttons().recover_selected, c.recover);
    EXPECT_EQ(app->buttons().recover_all, c.recover);
  }
  // Finds hidden by the filter count as well: no row shown, buttons on.
  session->add_item(std::make_shared<FoundItem>());
  set_busy(false);
  EXPECT_TRUE(app->shown().row_ids().empty());
  EXPECT_TRUE(app->buttons().recover_all);
}

class ContextMenuTest : public WindowTest {
 protected:
  void SetUp() override {
    build();
    for (int i = 0; i < 5; ++i) {
      result_list().call({"insert", "", "end", "-id", std::to_string(i), "-values",
                      Obj::list({std::to_string(i), "carved_" + std::to_string(i) + ".jpg"})});
    }
    in->update();
  }
  void TearDown() override {
    if (app && list_menu().valid()) {
      call({list_menu().path(), "unpost"});
      call({"grab", "release", list_menu().path()});
    }
    WindowTest::TearDown();
  }
  // The vertical middle of a row inside the list.
  int row_y(const std::string& id) {
    std::vector<Obj> box = result_list().call({"bbox", id}).elements();
    EXPECT_EQ(box.size(), 4u);
    return static_cast<int>(box[1].to_int() + box[3].to_int() / 2);
  }
  void click(int button, int y) {
    call({"event", "generate", result_list().path(), "<Button-" + std::to_string(button) + ">", "-x",
          30, "-y", y, "-rootx", 300, "-rooty", 400});
    in->update();
  }
  std::vector<std::string> selection() { return app->shown().selection; }
  bool menu_shown() { return call({"winfo", "ismapped", list_menu().path()}).to_bool(); }
};

// A right-click selects the row under the pointer when it is not selected,
// and never moves the focus row: the preview, which shows the focus row,
// stays with it.
TEST_F(ContextMenuTest, ClickOnAnUnselectedRowSelectsItAloneAndLeavesTheFocus) {
  app->select_rows({"0", "1", "2"});
  app->focus_row("1");
  in->update();
  app->calls.clear();
  click(3, row_y("3"));
  EXPECT_EQ(selection(), std::vector<std::string>{"3"});
  EXPECT_EQ(app->shown().focus, "1");
  EXPECT_EQ(app->calls, std::vector<std::string>{"_on_select"});  // an ordinary change
  ASSERT_TRUE(menu_shown());
  EXPECT_EQ(call({"winfo", "rootx", list_menu().path()}).to_int(), 300);
  EXPECT_EQ(call({"winfo", "rooty", list_menu().path()}).to_int(), 400);
}

TEST_F(ContextMenuTest, ClickOnASelectedRowKeepsTheWholeSelectionAndTheFocus) {
  app->select_rows({"0", "2", "4"});
  app->focus_row("0");
  in->update();
  app->calls.clear();
  click(2, row_y("2"));  // mouse button 2 is bound as well
  EXPECT_EQ(selection(), (std::vector<std::string>{"0", "2", "4"}));
  EXPECT_EQ(app->shown().focus, "0");
  // Nothing changed: no selection event, no preview asked for.
  EXPECT_TRUE(app->calls.empty());
  EXPECT_TRUE(menu_shown());
  call({list_menu().path(), "invoke", 0});
  EXPECT_EQ(app->calls, std::vector<std::string>{"recover_selected"});
  call({list_menu().path(), "unpost"});
  call({"grab", "release", list_menu().path()});
  in->update();

  // A list without a focus row keeps none.
  app->focus_row("");
  app->select_rows({"1"});
  in->update();
  click(3, row_y("4"));
  EXPECT_EQ(selection(), std::vector<std::string>{"4"});
  EXPECT_EQ(app->shown().focus, "");
}

TEST_F(ContextMenuTest, ClicksOutsideTheRowsOrWhileBusyDoNothing) {
  app->select_rows({"1"});
  in->update();
  app->calls.clear();
  click(3, 5);  // on the headings
  EXPECT_FALSE(menu_shown());
  click(3, row_y("4") + 60);  // below the last row
  EXPECT_FALSE(menu_shown());
  EXPECT_EQ(selection(), std::vector<std::string>{"1"});

  set_busy(true);
  click(3, row_y("3"));
  click(2, row_y("3"));
  EXPECT_FALSE(menu_shown());
  EXPECT_EQ(selection(), std::vector<std::string>{"1"});
  EXPECT_TRUE(app->calls.empty());
}

TEST_F(ContextMenuTest, ScrolledListTakesOnlyTheRowDrawnUnderThePointer) {
  for (int i = 5; i < 60; ++i) {
    result_list().call({"insert", "", "end", "-id", std::to_string(i), "-values",
                    Obj::list({std::to_string(i), "carved_" + std::to_string(i) + ".jpg"})});
  }
  result_list().call({"yview", "scroll", 30, "units"});
  in->update();
  ASSERT_TRUE(result_list().call({"bbox", "29"}).str().empty());  // scrolled out of view
  std::vector<Obj> first = result_list().call({"bbox", "30"}).elements();
  ASSERT_EQ(first.size(), 4u);
  const int top = static_cast<int>(first[1].to_int());
  app->select_rows({"40"});
  in->update();
  app->calls.clear();

  for (int y : {1, 5, top - 1}) {  // on the headings
    click(3, y);
    EXPECT_FALSE(menu_shown()) << y;
  }
  EXPECT_EQ(selection(), std::vector<std::string>{"40"});
  EXPECT_TRUE(app->calls.empty());

  click(3, top);  // the first line of the first row shown
  EXPECT_EQ(selection(), std::vector<std::string>{"30"});
  EXPECT_TRUE(menu_shown());
  call({list_menu().path(), "unpost"});
  call({"grab", "release", list_menu().path()});
  in->update();

  // Scrolled to the end: the space below the last row selects nothing.
  result_list().call({"yview", "moveto", 1.0});
  in->update();
  std::vector<Obj> last = result_list().call({"bbox", "59"}).elements();
  ASSERT_EQ(last.size(), 4u);
  const int below = static_cast<int>(last[1].to_int() + last[3].to_int());
  if (below < num({"winfo", "height", result_list().path()}) - 2) {
    click(3, below);
    EXPECT_FALSE(menu_shown());
    EXPECT_EQ(selection(), std::vector<std::string>{"30"});
  }
}

}  // namespace
}  // namespace pixelfund::ui::testing
