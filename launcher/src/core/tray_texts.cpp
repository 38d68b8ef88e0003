/*
 * Gives the tray its wording, picked by exact language code from string literals, so the returned
 * views stay valid however short-lived the argument is.
 */
#include "core/tray_texts.hpp"

namespace krvn {

TrayTexts tray_texts(std::string_view lang) {
  if (lang == "uk") {
    return {"Відкрити лаунчер", "Вихід", "Korvane — доступне оновлення"};
  }
  if (lang == "pl") {
    return {"Otwórz launcher", "Wyjście", "Korvane — dostępna aktualizacja"};
  }
  if (lang == "en") {
    return {"Open launcher", "Exit", "Korvane — update available"};
  }
  // "ru" lands here untested, as does an unknown code: "de" gives Russian directly, but English
  // once tray_language_for has mapped it.
  return {"Открыть лаунчер", "Выход", "Korvane — доступно обновление"};
}

std::string_view tray_language_for(std::string_view lang) {
  // Literals, so the result never points into the caller's text.
  for (std::string_view code : {"ru", "uk", "pl"}) {
    if (lang == code) return code;
  }
  return "en";
}

std::string_view tray_tooltip(std::string_view lang, bool client_update, bool launcher_update) {
  if (client_update || launcher_update) return tray_texts(lang).update_tooltip;
  return kTrayTooltip;
}

}  // namespace krvn
