// The port a TLS pilot listener takes when none is given, shared by the provisioning and the
// command line that offers it as the default.
#pragma once

#include <cstdint>

namespace zelvo {

inline constexpr std::int64_t DEFAULT_PILOT_PORT = 9443;

}  // namespace zelvo
