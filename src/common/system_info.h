// What the program knows about itself and the computer it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelvo {

// The computer's host name as UTF-8 (the DNS host name on Windows); IoError when unknown.
std::string host_name();
// The absolute path of the running executable.
std::filesystem::path own_executable_path();
std::uint32_t own_process_id();
// Whether this is the packaged Windows build: a Windows build made with ZELVO_PACKAGED_BUILD
// defined, as the installer's build is. Development builds and other systems answer false.
bool runs_as_packaged_build();

}  // namespace zelvo
