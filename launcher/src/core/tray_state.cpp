/*
 * Keeps the tray's tooltip and menu texts in step with the language and update flags held in
 * TrayState. Each setter looks the state up, does nothing without a tray, and touches the icon
 * after a real change.
 */
#include "core/tray_state.hpp"

#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace krvn {

void refresh_tray_tooltip(TrayState& tray) {
  const std::string lang = tray.lang.get();  // poisoned: empty, the Russian row
  const std::string_view tooltip =
      tray_tooltip(lang, tray.client_update.load(), tray.launcher_update.load());
  tray.icon->set_tooltip(std::string(tooltip));
}

void set_launcher_update_flag(const shell::AppHandle& app, bool available) {
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return;
  // exchange() returns the old flag, so setting true twice refreshes the tooltip once.
  if (tray->launcher_update.exchange(available) != available) refresh_tray_tooltip(*tray);
}

void set_tray_language(const shell::AppHandle& app, std::string_view lang) {
  const std::string code(tray_language_for(lang));
  auto tray = app.state().try_get<TrayState>();
  if (!tray) return;
  if (tray->lang.poisoned()) return;
  // Comparing mapped codes means two page languages that share a tray language cause no
  // relabelling.
  const bool changed = tray->lang.update([&](std::string& stored) {
    if (stored == code) return false;
    stored = code;
    return true;
  });
  if (!changed) return;
  const TrayTexts texts = tray_texts(code);
  tray->icon->set_item_text(std::string(kTrayOpenItem), std::string(texts.open));
  tray->icon->set_item_text(std::string(kTrayQuitItem), std::string(texts.exit));
  refresh_tray_tooltip(*tray);
}

}  // namespace krvn
