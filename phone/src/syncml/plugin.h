// The datastore plugin through which libsynthesis reaches the phone's items. The engine
// finds the plugin's functions by name (kPluginModule + "_" + function) in the running
// program, so every program that runs the engine is linked with its symbols exported
// (ENABLE_EXPORTS). Each engine names its ItemStore by the instance number it registered
// (the "plugin_params" of its configuration).
#pragma once

#include "item_store.h"

namespace phone::syncml {

inline constexpr char kPluginModule[] = "OrbPhoneSyncML";

// Makes `store` reachable as `instance` until Unregister; returns the instance number.
int RegisterStore(ItemStore* store);
void UnregisterStore(int instance);

}  // namespace phone::syncml
