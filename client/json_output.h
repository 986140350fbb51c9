// The one way the commands print a JSON document: indented by two, one document per run, and
// texts from the phone that are no valid UTF-8 replaced rather than failing the output.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>

namespace orbclient {

inline void PrintJson(const nlohmann::json& document) {
  std::printf("%s\n",
              document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// Documents whose fields keep the order they were made in.
inline void PrintJson(const nlohmann::ordered_json& document) {
  std::printf("%s\n",
              document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

}  // namespace orbclient
