// Where the page's controls lie in the 1120 by 700 window, as WebKitGTK lays the page out with
// the fonts of scripts/deps, and colours by which a person tells its screens apart.
#pragma once

#include "desktop.h"

namespace testing_support::page {

inline constexpr Colour accent{0x71, 0xf6, 0xc9};
inline constexpr Colour line{0x1f, 0x52, 0x50};
inline constexpr Colour ok{0x34, 0xd3, 0x99};
inline constexpr Colour ok_border{0x1d, 0x7f, 0x63};

inline constexpr Point close_window{1094, 21};

// The login screen. The left edge of the button "Увійти", away from its text, shows the accent;
// so does the top edge of a field while it has the focus.
inline constexpr Point login_name{911, 244};
inline constexpr Point login_name_edge{910, 221};
inline constexpr Point login_password{911, 327};
inline constexpr Point login_password_edge{910, 304};
inline constexpr Point login_button_edge{760, 405};

// The main screen: the servers of the rail from the top, the left side of a server's icon, ringed
// with the accent while it is selected, the settings button of the profile row and "Грати".
inline constexpr Point server_row(int index) { return {146, 193 + 66 * index}; }
inline constexpr Point server_ring(int index) { return {17, 193 + 66 * index}; }
inline constexpr Point settings_button{257, 80};
inline constexpr Point play{974, 660};

// The launch dialog: its border, and the mark of its last stage, which turns green when done.
inline constexpr Point launch_dialog_edge{280, 370};
inline constexpr Point last_stage_mark{580, 384};

// The crash dialog: the note field and its top edge, "Надіслати звіт" and its left edge, and the
// border of the result box once the report has gone.
inline constexpr Point crash_note{560, 403};
inline constexpr Point crash_note_edge{560, 367};
inline constexpr Point crash_send{722, 552};
inline constexpr Point crash_send_edge{651, 552};
inline constexpr Point crash_result_edge{325, 499};

// The settings dialog: where the memory slider's knob sits at 8 GB, the check box "Згортати
// лаунчер після запуску гри" and a corner of it that shows the accent while ticked, "Вийти з
// акаунта" and "Зберегти" with its left edge.
inline constexpr Point ram_8gb{500, 214};
inline constexpr Colour knob{0xd2, 0xd2, 0xd2};
inline constexpr Point close_on_launch{334, 392};
inline constexpr Point close_on_launch_ticked{328, 386};
inline constexpr Point logout{514, 603};
inline constexpr Point save_settings{741, 603};
inline constexpr Point save_settings_edge{698, 595};

}  // namespace testing_support::page
