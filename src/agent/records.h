// The agent's three records as they are read from and checked against the profile folder,
// and the path rules of its settings. A record that a hand or a crash damaged is refused with
// InvalidInput naming the file and what is wrong, so the agent never runs on a guess.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zelvo {

inline constexpr char SECRETS_FILE[] = "secrets.bin";
inline constexpr char CONFIG_FILE[] = "config.json";
inline constexpr char STATE_FILE[] = "state.json";

Json new_secrets_record();
Json default_config_record();
Json initial_state_record();

// Parse and check one record's text; file names the record in every refusal.
Json read_secrets_record(const std::string& text);
Json read_config_record(const std::string& text);
Json read_state_record(const std::string& text);

// Members read with the default of a new profile where a stored record lacks them.
std::int64_t integer_or(const Json& record, const char* name, std::int64_t fallback);
bool flag_or(const Json& record, const char* name, bool fallback);
std::string text_or(const Json& record, const char* name);
std::vector<std::filesystem::path> configured_folders(const Json& config);
bool is_pilot(const Json& config);

// How path a lies relative to path b, comparing component by component as the platform
// compares names; "inside" and "contains" are proper, never a shared name prefix.
enum class Nesting { apart, same, inside, contains };
Nesting nesting(const std::filesystem::path& a, const std::filesystem::path& b);

// Absolute, links followed, "." and ".." removed; the path must exist (IoError otherwise).
std::filesystem::path resolve_existing(const std::filesystem::path& path);
// The same for a path whose last components may not exist yet.
std::filesystem::path resolve_weakly(const std::filesystem::path& path);

}  // namespace zelvo
