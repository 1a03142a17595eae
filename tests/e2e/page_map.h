// Where the page's controls lie in the 1120 by 700 window, as WebKitGTK lays the page out with
// the fonts of scripts/deps, and colours by which a person tells its screens apart.
#pragma once

#include "desktop.h"

namespace testing_support::page {

inline constexpr Colour accent{0x71, 0xf6, 0xc9};

inline constexpr Point close_window{1094, 21};

// The login screen. The left edge of the button "Увійти", away from its text, shows the accent.
inline constexpr Point login_name{911, 244};
inline constexpr Point login_password{911, 327};
inline constexpr Point login_button_edge{760, 405};

// The main screen: the servers of the rail from the top, the settings button of the profile
// row, and the left edge of "Грати", which shows the accent while a server is selected.
inline constexpr Point server_row(int index) { return {146, 193 + 66 * index}; }
inline constexpr Point settings_button{257, 80};
inline constexpr Point play{974, 660};
inline constexpr Point play_edge{880, 650};

// The settings dialog: the memory slider's knob at 6 GB, the check box "Згортати лаунчер після
// запуску гри", "Вийти з акаунта" and "Зберегти" with its left edge.
inline constexpr Point ram_knob_6gb{446, 213};
inline constexpr Point close_on_launch{334, 392};
inline constexpr Point logout{514, 603};
inline constexpr Point save_settings{741, 603};
inline constexpr Point save_settings_edge{698, 595};

}  // namespace testing_support::page
