#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bindings/register.hpp"
#include "boosting/tessel_base.hpp"

namespace py = pybind11;

namespace tessel::bindings {

namespace {

using ConfigClass = py::class_<TesselConfig>;

std::string config_repr(const TesselConfig& c) {
  char lr[64];
  std::snprintf(lr, sizeof(lr), "%f", c.learning_rate);
  return "<TesselConfig n_rounds=" + std::to_string(c.n_rounds) + " lr=" + lr +
         " max_depth=" + std::to_string(c.max_depth) + ">";
}

#define TESSEL_COUNT_SETTING(type, name, default_value, valid, position, doc) +1
constexpr std::size_t kSettingCount = 0 TESSEL_CONFIG_SETTINGS(TESSEL_COUNT_SETTING);
#undef TESSEL_COUNT_SETTING

// One property registrar per setting, stored at the setting's binding position.
std::array<void (*)(ConfigClass&), kSettingCount> property_registrars() {
  std::array<void (*)(ConfigClass&), kSettingCount> registrars{};
#define TESSEL_PROPERTY(type, name, default_value, valid, position, doc) \
  registrars[position] = [](ConfigClass& c) { c.def_readwrite(#name, &TesselConfig::name, doc); };
  TESSEL_CONFIG_SETTINGS(TESSEL_PROPERTY)
#undef TESSEL_PROPERTY
  return registrars;
}

// The settings table for Python, which builds the estimators' parameter
// constraints and docstrings from it: one dict per setting, in table order.
py::list settings_table() {
  const TesselConfig defaults;
  py::dict default_of;
#define TESSEL_DEFAULT(type, name, default_value, valid, position, doc) \
  default_of[#name] = py::cast(defaults.name);
  TESSEL_CONFIG_SETTINGS(TESSEL_DEFAULT)
#undef TESSEL_DEFAULT
  int count = 0;
  const SettingInfo* rows = config_settings(count);
  py::list table;
  for (int i = 0; i < count; ++i) {
    const SettingInfo& s = rows[i];
    py::dict row;
    row["name"] = s.name;
    row["type"] = s.type;
    row["default"] = default_of[s.name];
    row["low"] = s.range.low;
    row["high"] = s.range.high;
    row["low_open"] = s.range.low_open;
    row["high_open"] = s.range.high_open;
    row["nan_allowed"] = s.range.nan_allowed;
    row["names"] = name_groups(s.range);
    row["position"] = s.position;
    row["doc"] = s.doc;
    table.append(row);
  }
  return table;
}

}  // namespace

void register_config(py::module_& m) {
  ConfigClass config(m, "TesselConfig");
  // Properties are registered in the order users see in the class dictionary.
  config.def(py::init<>());
  for (const auto& register_property : property_registrars()) {
    // A position left empty means two settings claim the same one.
    if (register_property == nullptr) throw std::logic_error("settings table: duplicate position");
    register_property(config);
  }
  config.def("__repr__", &config_repr);
  m.def("_settings_table", &settings_table,
        "Every engine setting: name, type, default, valid range, binding position and doc.");
}

}  // namespace tessel::bindings
