// Limits the member domain declares. This tool carries them for the service
// that owns the data; nothing here checks them.
#pragma once

#include <cstdint>

namespace brimwell::member::domain {

inline constexpr int64_t UIDSequenceStart = 10000000;  // first value of the user-id sequence
inline constexpr int64_t UIDSequenceBucket = 500;      // bucket size of the user-id sequence
inline constexpr int64_t UIDPrefixMinLength = 2;       // shortest tenant UIDPrefix
inline constexpr int64_t UIDPrefixMaxLength = 4;       // longest tenant UIDPrefix

}  // namespace brimwell::member::domain
