// Apart from the tests: X11's headers define macros (None, Status) that clash with GoogleTest's.
#include <gdk/gdkx.h>

#include "page_window.h"

namespace testing_support {

unsigned long PageWindow::xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shell.window()))); }

}  // namespace testing_support
