#include "vornhalt/peer/options.h"

#include "vornhalt/config/config_store.h"
#include "vornhalt/config/conversions.h"
#include "vornhalt/port/env.h"

namespace VPeer {

void Options::set(std::string_view name, std::string_view value) {
  given_[std::string(name)] = std::string(value);
}

std::string Options::text(const OptionDef& option) const {
  if (auto it = given_.find(option.name); it != given_.end()) return it->second;
  std::string value;
  // The store is asked at each call, and only for names missing from given_.
  if (VConfig::ConfigStore::instance().lookup(option.name, value, true) != VConfig::kSourceNone)
    return value;
  return option.default_value;
}

std::string Options::platform_prefix() const {
  if (auto it = given_.find("platform_prefix"); it != given_.end()) return it->second;
  if (std::optional<std::string> env = port::get_env("VPREFIX")) return *env;
  std::string value;
  VConfig::ConfigStore::instance().lookup("platform_prefix", value, true);
  return value;
}

int32_t Options::integer(const OptionDef& option) const { return VConfig::to_int(text(option)); }

double Options::number(const OptionDef& option) const { return VConfig::to_double(text(option)); }

}  // namespace VPeer
