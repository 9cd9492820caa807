// Option map: option name to value text, as gathered from the environment or
// the parameter store before it is applied to an option set.
#ifndef QUELLOR_CONFIG_OPTION_MAP_H_
#define QUELLOR_CONFIG_OPTION_MAP_H_

#include <map>
#include <string>

namespace quellor::config {

using OptionMap = std::map<std::string, std::string>;

}  // namespace quellor::config

#endif  // QUELLOR_CONFIG_OPTION_MAP_H_
