// Fuzz target of the state file reader: any input must be read or refused without a crash,
// and whatever is read must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "access/state_file_format.h"

namespace sf = orbpim::statefile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const BYTE> file(data, size);
  orbpim::SyncAnchorState header;
  std::vector<orbpim::SyncItemRecord> records;
  if (FAILED(sf::DecodeStateFile(file, &header, &records))) return 0;

  std::vector<BYTE> written;
  if (FAILED(sf::EncodeStateFile(header, records, &written))) __builtin_trap();
  orbpim::SyncAnchorState header2;
  std::vector<orbpim::SyncItemRecord> records2;
  if (FAILED(sf::DecodeStateFile(written, &header2, &records2))) __builtin_trap();
  if (!(header2 == header) || !(records2 == records)) __builtin_trap();
  return 0;
}
