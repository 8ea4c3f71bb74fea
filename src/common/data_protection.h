// The user-bound secret protection of the platform. On Windows the Data Protection API wraps
// bytes so that only the same Windows user on the same installation can unwrap them; other
// systems have no such service, and callers keep secrets in owner-only files instead.
#pragma once

#include <optional>

#include "common/bytes.h"

namespace zelvo {

#ifdef _WIN32
inline constexpr bool USER_DATA_PROTECTION = true;
#else
inline constexpr bool USER_DATA_PROTECTION = false;
#endif

// Defined only where USER_DATA_PROTECTION holds; call them under `if constexpr`.
// A failing protect call is an IoError with the system's message.
Bytes protect_for_current_user(BytesView data);
// nullopt when the blob was made for another user or installation, or is damaged.
std::optional<Bytes> unprotect_for_current_user(BytesView blob);

}  // namespace zelvo
