// The component's classes: the CLSIDs it serves, their registry scripts and creators.
#pragma once

#include "class_factory.h"

namespace orbpim {

// Ids of the registry scripts embedded as resources of type REGISTRY.
inline constexpr UINT kRegistryScriptAccessHandler = 101;
inline constexpr UINT kRegistryScriptDataStoreHandler = 102;
inline constexpr UINT kRegistryScriptDataItem = 103;

struct ClassEntry {
  const CLSID* clsid;
  UINT registryScriptId;
  CreateInstanceFn create;
};

}  // namespace orbpim
