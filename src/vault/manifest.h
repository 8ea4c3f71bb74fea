// The rules every manifest path obeys: relative, unable to leave the folder it is joined
// to, and creatable on Windows. Backup applies them to every label and path it records;
// restore passes every manifest path through them before touching the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo {

// The path's components joined with the platform's separator, or InvalidInput.
std::filesystem::path safe_relative(std::string_view value);

// Full Unicode case folding of UTF-8 text, for Windows' case-insensitive names.
std::string case_fold(std::string_view utf8);

}  // namespace zelvo
