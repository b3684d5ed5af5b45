// Placeholder until the settings module lands.
#include "settings/machine_settings.h"

#include "core/paths.h"

namespace kovra::settings {

Json load_settings() { return paths::read_settings_file(); }
double sim_initial_cash() { return 1000000.0; }
CashCheck normalize_sim_initial_cash(const Json& value) {
  if (!value.is_number()) return {std::nullopt, "模拟初始资金须在 10000 ~ 10000000 元之间 (1 万 ~ 1000 万)"};
  return {value.get<double>(), ""};
}

}  // namespace kovra::settings
