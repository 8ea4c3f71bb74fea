// Binary data travels as std::string: it is what files, sockets, libcurl and OpenSSL
// exchange most cheaply, and a view of it is a std::string_view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo {

using Bytes = std::string;
using BytesView = std::string_view;

// Sizes shared by the store, the protocol, the client and the vault.
inline constexpr std::int64_t MAX_OBJECT = 8388608;
inline constexpr std::int64_t MIN_OBJECT = 28;
inline constexpr std::int64_t MiB = 1048576;
inline constexpr std::int64_t GiB = 1073741824;

inline constexpr std::string_view PROGRAM_VERSION = "0.3.3";

}  // namespace zelvo
