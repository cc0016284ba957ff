#include "files/opened_files.h"

#include <iterator>
#include <utility>

#include "media/media_library.h"

namespace lumaro {

void OpenedFiles::deliver(std::vector<std::string> paths) {
    if (paths.empty()) return;
    if (media_ != nullptr) media_->allow(paths);
    std::lock_guard lock(mutex_);
    if (!page_listens_) {
        waiting_.insert(waiting_.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
        return;
    }
    // Sent under the lock so that events keep the order of arrival.
    emit(page_, OpenFilesEvent{std::move(paths)});
}

std::vector<std::string> OpenedFiles::take() {
    std::lock_guard lock(mutex_);
    page_listens_ = true;
    return std::exchange(waiting_, {});
}

}  // namespace lumaro
