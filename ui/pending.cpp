// Operations of the window that belong to the result list, the preview
// pane, the scan and recovery workflow and the administrator restart. Their
// widgets and bindings are wired already; their work is not built yet, so
// for now each of them does nothing.
#include "ui/app.h"

namespace pixelfund::ui {

void PixelfundApp::_refilter() {}
void PixelfundApp::_on_select() {}
void PixelfundApp::_poll() {}
void PixelfundApp::start_scan() {}
void PixelfundApp::recover_selected() {}
void PixelfundApp::recover_all() {}
void PixelfundApp::elevate() {}

}  // namespace pixelfund::ui
