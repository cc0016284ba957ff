// Files opened with the app from outside the page (its command line, a
// second launch, a drop on the window) on their way to the page. The page
// may not listen yet when the first ones arrive, so they wait here until it
// takes them; from then on they go to it as open-files events.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "events.h"

namespace lumaro {

class MediaLibrary;

class OpenedFiles {
public:
    // Files opened this way may also be played back, through `media` when given.
    explicit OpenedFiles(EventSink& page, MediaLibrary* media = nullptr) : page_(page), media_(media) {}

    // Hands the paths to the page, or keeps them until it takes them. Any thread.
    void deliver(std::vector<std::string> paths);

    // The paths kept so far, in arrival order, and from now on events.
    std::vector<std::string> take();

private:
    EventSink& page_;
    MediaLibrary* media_;
    std::mutex mutex_;
    bool page_listens_ = false;
    std::vector<std::string> waiting_;
};

}  // namespace lumaro
