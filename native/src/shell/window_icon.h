// The main window's 32x32 icon, carried in the program as raw RGBA pixels.
#pragma once

#include <span>

namespace lumaro {

std::span<const unsigned char, 4096> window_icon_rgba();

}  // namespace lumaro
