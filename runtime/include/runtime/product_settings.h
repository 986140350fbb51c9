// Where the product keeps its settings: one key under HKEY_LOCAL_MACHINE. The platform layer
// knows no product; the component reads what it needs here and hands the values down.
#pragma once

namespace orbpim {

inline constexpr char16_t kProductRegistryKey[] = u"SOFTWARE\\Tandemly\\API\\";

// Hands the product's settings that the platform layer acts on to it: the all-users data
// folder (REG_SZ "CommonAppData"; only an absolute path counts). Called before the process's
// user session first asks for folders; a missing value configures nothing.
void HandProductSettingsToPlatform();

}  // namespace orbpim
