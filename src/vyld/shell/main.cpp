// vyld: the display program.  A GTK2 program that shows images and graphs
// and is at the same time a small command server of the session protocol.

#include "client/clients.h"
#include "common/user_file.h"
#include "lang/dispatch.h"
#include "vyld/drawing/drawing.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/shell/commands.h"
#include "vyld/shell/menus.h"
#include "vyld/shell/server.h"
#include "vyld/shell/shell.h"
#include "vyld/views/common/views.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/main_loop.h"

#include "session_api/session_api.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>

int main(int argc, char **argv) {
    // Lines reach a log or a pipe as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client or a reader that vanishes, or a file past the file-size
    // limit, makes a write fail, not end the program.
    ko::ignore_write_signals();
    lang_install_application(vyld_language());
    help_if_asked(argc, argv);

    std::printf("Vyld Viewer Version 1.0\n");
    init_exp_config();
    max_img_buffer = glob_maxbuff = (max_ram_to_use * 7 / 10) / 4;
    if (!gtk_init_check(&argc, &argv)) {
        // A mistyped option is told first: it is not the display's fault.
        refuse_unknown_options(argc, argv);
        const char *display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "%s: Cannot open the display '%s': vyld shows its windows on X; set DISPLAY "
                     "to a running X server (or start one, such as Xvfb)\n",
                     argv[0], display ? display : "");
        return 1;
    }
    ACopen();
    clients_init();
    ms_newreg();
    init_win();
    get_server_args(&argc, argv);
    do_args(argc, argv);
    start_server();

    pal_lin_false_col(0);
    pal_popup();
    pal_graph();
    ACsetgraphcolours();

    std::printf("Creating first main window\n");
    ACfont_normal = pango_font_description_from_string("Sans Normal 12");
    ACfont_menu = pango_font_description_from_string("Sans Italic 12");
    std::printf("Normal font = %p, Font Menu=%p\n", static_cast<void *>(ACfont_normal),
                static_cast<void *>(ACfont_menu));
    const int num = create_main_win("Vyld Viewer", 1);
    if (num < 0) return 1;
    MainWin *mw = main_win[static_cast<std::size_t>(num)].get();
    set_main_win_menubar(mw, root_menubar, nullptr, nullptr);
    gtk_widget_show_all(mw->gtk_window);
    add_commandline_images(mw);
    rt_gtk_main();
    std::printf("Calling sv_stop_server()\n");
    sv_stop_server();
}
