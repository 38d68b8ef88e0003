// The tray's translated texts.
#pragma once

#include <string_view>

namespace krvn {

struct TrayTexts {
  std::string_view open;
  std::string_view exit;
  std::string_view update_tooltip;
};

inline constexpr std::string_view kTrayTooltip = "Korvane";
inline constexpr std::string_view kTrayStartLanguage = "ru";

// Exact two-byte codes "uk", "pl", "en"; anything else gets the Russian row.
TrayTexts tray_texts(std::string_view lang);

// The code the tray keeps for a page language: "ru", "uk", "pl" or "en" exactly, else "en".
std::string_view tray_language_for(std::string_view lang);

// "Korvane", or the update tooltip of `lang` while either update flag is set.
std::string_view tray_tooltip(std::string_view lang, bool client_update, bool launcher_update);

}  // namespace krvn
