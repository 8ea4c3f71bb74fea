#include "common/folder_watch.h"

namespace zelvo {

// No watch yet: every count lists its folder afresh, which is always correct.
FolderWatch::FolderWatch(const std::filesystem::path&) {}

FolderWatch::~FolderWatch() = default;

bool FolderWatch::take_changes(const std::function<void(std::string_view)>&) { return false; }

void FolderWatch::stop() { handle_ = NO_HANDLE; }

}  // namespace zelvo
