// The player's audio over HTTP on the loopback interface. WebKitGTK's media
// element hands its address straight to GStreamer, which has no source for
// the app's own scheme, so the scheme alone cannot feed it; an http address
// goes through WebKit's own loader, byte ranges and all.
//
// Only files the library hands out a token for are served, under
// /media/<token>: the token (128 random bits) is the key. The server runs on
// a thread of its own, so reading the disk never holds up the window.
#pragma once

#include <memory>
#include <string>

#include "lumaro/base/result.h"

namespace lumaro {

class MediaLibrary;

class MediaServer {
public:
    // Listens on 127.0.0.1 on a free port; `media` must outlive the server.
    static base::Result<std::unique_ptr<MediaServer>> start(const MediaLibrary& media);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // "http://127.0.0.1:<port>"
    const std::string& origin() const;

    struct State;

private:
    explicit MediaServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace lumaro
